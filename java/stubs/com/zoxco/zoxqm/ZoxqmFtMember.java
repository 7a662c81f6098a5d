package com.zoxco.zoxqm;

/** A fault-tolerance member: the natives call {@link #invoke} with each action. */
public class ZoxqmFtMember {
  static {
    Zoxqm.load();
  }

  public byte[] _jniptr;

  public void invoke(int action) {}

  public native void natCreate(int transport, int queue, byte[] groupName, int weight,
      int activeGoal, double heartbeat, double preparation, double activation)
      throws ZoxqmException;

  public native void natDestroy() throws ZoxqmException;

  public native void natSetWeight(int weight) throws ZoxqmException;
}
