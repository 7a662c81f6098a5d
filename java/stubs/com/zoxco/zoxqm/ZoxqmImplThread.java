package com.zoxco.zoxqm;

public class ZoxqmImplThread {
  static {
    Zoxqm.load();
  }

  public native void natRun(byte[] jniptr, int threadId);
}
