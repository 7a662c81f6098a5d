package com.zoxco.zoxqm;

/** A fault-tolerance monitor: the natives call {@link #invoke} with the active-member count. */
public class ZoxqmFtMonitor {
  public byte[] _jniptr;

  public void invoke(int activeMembers) {}
}
