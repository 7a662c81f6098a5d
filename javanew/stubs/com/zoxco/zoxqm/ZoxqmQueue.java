package com.zoxco.zoxqm;

/** Test-only stand-in for the queue class. */
public class ZoxqmQueue {
  public static native Object zoxqmQueue_TimedDispatch(int queue, double timeout);
}
