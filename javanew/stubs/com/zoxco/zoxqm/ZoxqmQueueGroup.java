package com.zoxco.zoxqm;

/** Test-only stand-in for the queue group class. */
public class ZoxqmQueueGroup {
  public static native int zoxqmQueueGroup_Create();
  public static native boolean zoxqmQueueGroup_Destroy(int group);
  public static native void zoxqmQueueGroup_Add(int group, int queue);
  public static native void zoxqmQueueGroup_Remove(int group, int queue);
  public static native Object zoxqmQueueGroup_TimedDispatch(int group, double timeout);

  /** Dispatches one event of the group and runs its handler; false on time-out. */
  public static boolean dispatch(int group, double timeout) {
    return ZoxqmEvent.handle(zoxqmQueueGroup_TimedDispatch(group, timeout));
  }
}
