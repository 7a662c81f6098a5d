package com.zoxco.zoxqm;

/** Test-only stand-in for the queue class. */
public class ZoxqmQueue {
  public static final int DISCARD_NONE = 0;
  public static final int DISCARD_NEW = 1;
  public static final int DISCARD_FIRST = 2;
  public static final int DISCARD_LAST = 3;

  public static native int zoxqmQueue_Create();
  public static native void zoxqmQueue_Destroy(int id);
  public static native void zoxqmQueue_SetName(int id, byte[] name, int length);
  public static native byte[] zoxqmQueue_GetName(int id);
  public static native int zoxqmQueue_GetCount(int id);
  public static native void zoxqmQueue_SetPriority(int id, int priority);
  public static native int zoxqmQueue_GetPriority(int id);
  public static native void zoxqmQueue_SetLimitPolicy(int id, int policy, int maxEvents, int discardAmount);
  public static native int zoxqmQueue_GetLimitPolicy(int id);
  public static native int zoxqmQueue_GetMaxEvents(int id);
  public static native int zoxqmQueue_GetDiscardAmount(int id);
  public static native Object zoxqmQueue_TimedDispatch(int queue, double timeout);

  /** Dispatches one event and runs its handler; false when the wait timed out. */
  public static boolean dispatch(int queue, double timeout) {
    return ZoxqmEvent.handle(zoxqmQueue_TimedDispatch(queue, timeout));
  }
}
