package com.zoxco.zoxqm;

/** A fault-tolerance member: the natives call {@link #invoke} with each action. */
public class ZoxqmFtMember {
  public byte[] _jniptr;

  public void invoke(int action) {}
}
