package com.zoxco.zoxqm;

/** Test-only stand-in for the virtual-circuit transport class. */
public class ZoxqmVcTransport extends ZoxqmTransport {
  public static native long zoxqmTransport_CreateAcceptVc(int parent, byte[] subject);
  public static native int zoxqmTransport_CreateConnectVc(int parent, byte[] subject, int length);
  public static native void zoxqmTransport_WaitForVcConnection(int transport, double timeout);
}
