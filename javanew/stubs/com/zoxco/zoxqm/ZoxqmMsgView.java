package com.zoxco.zoxqm;

/** Test-only stand-in: lends a message's wire bytes without a copy. */
public class ZoxqmMsgView {
  public static native Object zoxqmMsg_GetByteBuffer(long h, ZoxqmMsgView view);
}
