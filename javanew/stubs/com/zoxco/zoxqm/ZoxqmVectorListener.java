package com.zoxco.zoxqm;

/** Test-only stand-in for the vector listener class. */
public class ZoxqmVectorListener {
  public static native int getDispatchedMsgsHandle(long[] handles);
}
