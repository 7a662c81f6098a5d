package com.zoxco.zoxqm;

/** Test-only stand-in for the certified fields of a message. */
public class ZoxqmCmMsg {
  public static native int zoxqmMsg_GetCMSender(long msg, byte[] out, ZoxqmMsg m);
  public static native long zoxqmMsg_GetCMSequence(long msg, ZoxqmMsg m);
  public static native double zoxqmMsg_GetCMTimeLimit(long msg, ZoxqmMsg m);
  public static native void zoxqmMsg_SetCMTimeLimit(long msg, double limit, ZoxqmMsg m);
}
