package com.zoxco.zoxqm;

/** Test-only stand-in for the fault-tolerance monitor class. */
public class ZoxqmFtMonitor {
  public static native int getActiveMembersCount();
}
