package com.zoxco.zoxqm;

/** A dispatcher thread's object: its native data lives in {@code _jniptr}. */
public class ZoxqmDispatcher {
  public byte[] _jniptr;
}
