package com.zoxco.zoxqm;

/** Test-only stand-in for the certified transport class. */
public class ZoxqmCmTransport {
  public static native int zoxqmcmTransport_Create(int transport, byte[] cmName, int cmNameLength,
      boolean requestOld, byte[] ledgerName, int ledgerNameLength, boolean syncLedger,
      byte[] relayAgent, int relayAgentLength);
  public static native void zoxqmcmTransport_Destroy(int id);
  public static native void zoxqmcmTransport_DestroyEx(int id);
  public static native void zoxqmcmTransport_Send(int id, long msg, ZoxqmMsg m);
  public static native long zoxqmcmTransport_SendRequest(int id, long msg, double timeout, ZoxqmMsg m);
  public static native void zoxqmcmTransport_SendReply(int id, long reply, long request, ZoxqmMsg r,
      ZoxqmMsg q);
  public static native void zoxqmcmTransport_AllowListener(int id, byte[] cmName, int length);
  public static native void zoxqmcmTransport_DisallowListener(int id, byte[] cmName, int length);
  public static native void zoxqmcmTransport_AddListener(int id, byte[] cmName, int length,
      byte[] subject, int subjectLength);
  public static native void zoxqmcmTransport_RemoveListener(int id, byte[] cmName, int length,
      byte[] subject, int subjectLength);
  public static native void zoxqmcmTransport_RemoveSendState(int id, byte[] subject, int length);
  public static native void zoxqmcmTransport_ExpireMessages(int id, byte[] subject, int length,
      long sequence);
  public static native void zoxqmcmTransport_SyncLedger(int id);
  public static native void zoxqmcmTransport_ConnectToRelayAgent(int id);
  public static native void zoxqmcmTransport_DisconnectFromRelayAgent(int id);
  public static native void zoxqmcmTransport_SetDefaultCMTimeLimit(int id, double limit);
  public static native void zoxqmcmTransport_SetPublisherInactivityDiscardInterval(int id, int timeout);
  public static native void zoxqmcmTransport_ReviewLedger(int id, byte[] subject, int length,
      ZoxqmCmReviewLedgerInfo info);
}
