package com.zoxco.zoxqm;

/** Test-only stand-in for the fault-tolerance member class. */
public class ZoxqmFtMember {
  public static native int getDispatchedAction();
}
