package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/** Test-only stand-in for the vector listener class. */
public class ZoxqmVectorListener extends ZoxqmEvent {
  /** Gets each batch: the first `count` handles, all of them its own. */
  public interface Handler {
    void onMsgs(ZoxqmVectorListener listener, long[] msgs, int count);
  }

  private static final ThreadLocal<long[]> BATCH = ThreadLocal.withInitial(() -> new long[128]);
  private final Handler handler;

  public ZoxqmVectorListener(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmVectorListener listen(int queue, int transport, String subject, int groupKey) {
    byte[] s = subject == null ? null : subject.getBytes(StandardCharsets.UTF_8);
    id = zoxqmEvent_CreateVectorListener(queue, transport, s, s == null ? 0 : s.length, groupKey);
    return this;
  }

  public native int zoxqmEvent_CreateVectorListener(int queue, int transport, byte[] subject, int length, int cb);

  public static native int getDispatchedMsgsHandle(long[] handles);

  @Override
  protected void onDispatch() {
    long[] batch = BATCH.get();
    int count = getDispatchedMsgsHandle(batch);
    if (handler != null) handler.onMsgs(this, batch, count);
  }
}
