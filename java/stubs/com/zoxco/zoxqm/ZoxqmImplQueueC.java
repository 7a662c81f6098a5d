package com.zoxco.zoxqm;

public class ZoxqmImplQueueC {
  static {
    Zoxqm.load();
  }

  public native int natCreateQueue(int defaultQueue) throws ZoxqmException;

  public native void natDestroyQueue(int handle) throws ZoxqmException;

  public native void natDispatch(int handle) throws ZoxqmException;

  public native boolean natTimedDispatch(int handle, double timeout) throws ZoxqmException;

  public native int natGetCount(int handle) throws ZoxqmException;

  public native int natGetLimitPolicy(int handle) throws ZoxqmException;

  public native int natGetMaxEvents(int handle) throws ZoxqmException;

  public native int natGetDiscardAmount(int handle) throws ZoxqmException;

  public native void natSetLimitPolicy(int handle, int policy, int maxEvents, int discardAmount)
      throws ZoxqmException;

  public native int natGetPriority(int handle) throws ZoxqmException;

  public native void natSetPriority(int handle, int priority) throws ZoxqmException;

  public native void natSetName(int handle, byte[] name) throws ZoxqmException;
}
