package com.zoxco.zoxqm;

/** A fault-tolerance monitor: the natives call {@link #invoke} with the active-member count. */
public class ZoxqmFtMonitor {
  static {
    Zoxqm.load();
  }

  public byte[] _jniptr;

  public void invoke(int activeMembers) {}

  public native void natCreate(int transport, int queue, byte[] groupName, double lostInterval)
      throws ZoxqmException;

  public native void natDestroy() throws ZoxqmException;
}
