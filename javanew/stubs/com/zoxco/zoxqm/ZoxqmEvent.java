package com.zoxco.zoxqm;

/**
 * Test-only stand-in for the event class. A plain instance marks a dispatch
 * that timed out; subclasses are the Java objects the natives hand back
 * from a dispatch, which then fetch what the callback parked and run their
 * handler.
 */
public class ZoxqmEvent {
  protected volatile int id;

  public ZoxqmEvent() {}

  public int getId() {
    return id;
  }

  public static native void zoxqmEvent_Destroy(int id);

  /** Destroys the library event; the natives release this object later. */
  public void destroy() {
    int was = id;
    id = 0;
    zoxqmEvent_Destroy(was);
  }

  /** Fetches what the dispatch parked and runs the handler (dispatching thread). */
  protected void onDispatch() {}

  /**
   * The thin dispatch loop's step after a dispatch native: false for the
   * time-out marker; else runs the returned event's handler (none for a
   * wake-up or a library event of its own).
   */
  public static boolean handle(Object dispatched) {
    if (dispatched == null) return true;
    if (dispatched.getClass() == ZoxqmEvent.class) return false;
    ((ZoxqmEvent) dispatched).onDispatch();
    return true;
  }
}
