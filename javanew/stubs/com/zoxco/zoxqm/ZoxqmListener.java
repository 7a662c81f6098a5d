package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/** Test-only stand-in for the listener class the natives look up. */
public class ZoxqmListener extends ZoxqmEvent {
  /** Gets each message, which it owns (0 when none was parked). */
  public interface Handler {
    void onMsg(ZoxqmListener listener, long msg);
  }

  private final Handler handler;

  public ZoxqmListener(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmListener listen(int queue, int transport, String subject) {
    byte[] s = subject == null ? null : subject.getBytes(StandardCharsets.UTF_8);
    id = zoxqmEvent_CreateListener(queue, transport, s, s == null ? 0 : s.length);
    return this;
  }

  public native int zoxqmEvent_CreateListener(int queue, int transport, byte[] subject, int length);

  public static native long getDispatchedMsgHandle();

  @Override
  protected void onDispatch() {
    long msg = getDispatchedMsgHandle();
    if (handler != null) handler.onMsg(this, msg);
  }
}
