package com.zoxco.zoxqm;

/** Test-only stand-in for the dispatcher thread class. */
public class ZoxqmDispatcher {
  public static native long zoxqmDispatchable_SetThreadKey();

  public static native void zoxqmDispatchable_Signal(int id, long threadKey);

  public static native void zoxqmDispatchable_ClearThreadKey(long threadKey);
}
