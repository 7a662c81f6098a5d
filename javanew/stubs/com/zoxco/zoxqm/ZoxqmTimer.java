package com.zoxco.zoxqm;

/** Test-only stand-in for the timer class the natives look up. */
public class ZoxqmTimer extends ZoxqmEvent {
  /** Runs on each firing. */
  public interface Handler {
    void onTimer(ZoxqmTimer timer);
  }

  private final Handler handler;

  public ZoxqmTimer(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmTimer start(int queue, double interval) {
    id = zoxqmEvent_CreateTimer(queue, interval);
    return this;
  }

  public native int zoxqmEvent_CreateTimer(int queue, double interval);

  public static native double zoxqmEvent_GetInterval(int timer);

  public static native void zoxqmEvent_ResetTimerInterval(int timer, double interval);

  @Override
  protected void onDispatch() {
    if (handler != null) handler.onTimer(this);
  }
}
