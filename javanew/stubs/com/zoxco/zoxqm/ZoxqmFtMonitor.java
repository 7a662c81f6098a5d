package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/** Test-only stand-in for the fault-tolerance monitor class. */
public class ZoxqmFtMonitor extends ZoxqmEvent {
  /** Gets each count of active members. */
  public interface Handler {
    void onCount(ZoxqmFtMonitor monitor, int active);
  }

  private final Handler handler;

  public ZoxqmFtMonitor(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmFtMonitor watch(int queue, int transport, String group, double lostInterval) {
    byte[] g = group == null ? null : group.getBytes(StandardCharsets.UTF_8);
    id = zoxqmftMonitor_Create(queue, transport, g, g == null ? 0 : g.length, lostInterval);
    return this;
  }

  @Override
  public void destroy() {
    int was = id;
    id = 0;
    zoxqmftMonitor_Destroy(was);
  }

  public native int zoxqmftMonitor_Create(int queue, int transport, byte[] groupName, int length,
      double lostInterval);
  public static native void zoxqmftMonitor_Destroy(int id);
  public static native int getActiveMembersCount();

  @Override
  protected void onDispatch() {
    int count = getActiveMembersCount();
    if (handler != null) handler.onCount(this, count);
  }
}
