package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/** Test-only stand-in for the certified listener class. */
public class ZoxqmCmListener extends ZoxqmEvent {
  /** Gets each message, which it owns (0 when none was parked). */
  public interface Handler {
    void onMsg(ZoxqmCmListener listener, long msg);
  }

  private final Handler handler;

  public ZoxqmCmListener(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmCmListener listen(int queue, int cmTransport, String subject) {
    byte[] s = subject == null ? null : subject.getBytes(StandardCharsets.UTF_8);
    id = zoxqmcmEvent_CreateListener(queue, cmTransport, s, s == null ? 0 : s.length);
    return this;
  }

  public void destroy(boolean cancelAgreements) {
    int was = id;
    id = 0;
    zoxqmcmEvent_Destroy(was, cancelAgreements);
  }

  @Override
  public void destroy() {
    destroy(false);
  }

  public native int zoxqmcmEvent_CreateListener(int queue, int cmTransport, byte[] subject, int length);
  public static native void zoxqmcmEvent_Destroy(int id, boolean cancelAgreements);
  public static native void zoxqmcmEvent_SetExplicitConfirm(int id);
  public static native void zoxqmcmEvent_ConfirmMsg(int id, long msg, ZoxqmMsg m);
  public static native void zoxqmcmEvent_CompleteNonCertifiedMsg(int cmTransport, long msg);

  @Override
  protected void onDispatch() {
    long msg = ZoxqmListener.getDispatchedMsgHandle();
    if (handler != null) handler.onMsg(this, msg);
  }
}
