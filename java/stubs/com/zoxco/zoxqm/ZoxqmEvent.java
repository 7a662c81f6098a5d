package com.zoxco.zoxqm;

/** A listener or timer: the natives call {@link #invoke} for each message (null for a timer). */
public class ZoxqmEvent {
  static {
    Zoxqm.load();
    initIDs();
  }

  /** The address of the event's native data, set by the create natives. */
  public byte[] _jniptr;

  public void invoke(ZoxqmMsg msg) {}

  private static native void initIDs();
}
