package com.zoxco.zoxqm;

/** Test-only stand-in for the daemon transport class. */
public class ZoxqmQmdTransport extends ZoxqmTransport {
  public static final int DEFAULT_BATCH = 0;
  public static final int TIMER_BATCH = 1;

  public static native int zoxqmTransport_Create(byte[] service, int serviceLength, byte[] network, int networkLength, byte[] daemon, int daemonLength);
  public static native void zoxqmTransport_SetBatchMode(int transport, int mode);
}
