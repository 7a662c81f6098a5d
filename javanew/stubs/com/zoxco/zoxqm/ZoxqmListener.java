package com.zoxco.zoxqm;

/** Test-only stand-in for the listener class the natives look up. */
public class ZoxqmListener {
  public static native long getDispatchedMsgHandle();
}
