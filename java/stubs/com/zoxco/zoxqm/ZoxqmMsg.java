package com.zoxco.zoxqm;

/** A message as the older binding keeps it: its wire bytes, subjects and envelope bytes. */
public class ZoxqmMsg {
  static {
    Zoxqm.load();
    initMsgIDs();
  }

  public final byte[] bytes;
  public final byte[] sendSubject;
  public final byte[] replySubject;
  public final byte[] envelope;

  public ZoxqmMsg(byte[] bytes, byte[] sendSubject, byte[] replySubject, byte[] envelope) {
    this.bytes = bytes;
    this.sendSubject = sendSubject;
    this.replySubject = replySubject;
    this.envelope = envelope;
  }

  private static native void initMsgIDs();
}
