package com.zoxco.zoxqm;

/** Test-only stand-in for the transport class. */
public class ZoxqmTransport {
  /** The process's own transport, which never leaves it. */
  public static final int PROCESS_TRANSPORT = 10;

  public static native void zoxqmTransport_Send(int transport, long msg, ZoxqmMsg msgObject);
  public static native void zoxqmTransport_Sendv(int transport, long[] handles, int count, Object[] msgObjects);
  public static native long zoxqmTransport_SendRequest(int transport, long request, double timeout, ZoxqmMsg requestObject);
  public static native void zoxqmTransport_SendReply(int transport, long reply, long request, ZoxqmMsg replyObject, ZoxqmMsg requestObject);
  public static native int zoxqmTransport_CreateInbox(int transport, byte[] subject);
  public static native void zoxqmTransport_SetDescription(int transport, byte[] description, int length);
  public static native void zoxqmTransport_RequestReliability(int transport, double reliability);
  public static native void zoxqmTransport_SetBatchSize(int transport, int bytes);
  public static native void zoxqmTransport_Destroy(int transport);
}
