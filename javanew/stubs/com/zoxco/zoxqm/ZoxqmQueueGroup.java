package com.zoxco.zoxqm;

/** Test-only stand-in for the queue group class. */
public class ZoxqmQueueGroup {
  public static native Object zoxqmQueueGroup_TimedDispatch(int group, double timeout);
}
