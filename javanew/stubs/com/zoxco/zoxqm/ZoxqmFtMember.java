package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/** Test-only stand-in for the fault-tolerance member class. */
public class ZoxqmFtMember extends ZoxqmEvent {
  /** Gets each action (0 when none was parked). */
  public interface Handler {
    void onAction(ZoxqmFtMember member, int action);
  }

  private final Handler handler;
  /** False: the handler is told of each dispatch (action 0) but nothing is fetched. */
  public volatile boolean fetch = true;

  public ZoxqmFtMember(Handler handler) {
    this.handler = handler;
  }

  public ZoxqmFtMember join(int queue, int transport, String group, int weight, int activeGoal,
      double heartbeat, double preparation, double activation) {
    byte[] g = group == null ? null : group.getBytes(StandardCharsets.UTF_8);
    id = zoxqmftMember_Create(queue, transport, g, g == null ? 0 : g.length, weight, activeGoal,
        heartbeat, preparation, activation);
    return this;
  }

  @Override
  public void destroy() {
    int was = id;
    id = 0;
    zoxqmftMember_Destroy(was);
  }

  public native int zoxqmftMember_Create(int queue, int transport, byte[] groupName, int length,
      int weight, int activeGoal, double heartbeat, double preparation, double activation);
  public static native void zoxqmftMember_Destroy(int id);
  public static native void zoxqmftMember_SetWeight(int id, int weight);
  public static native int getDispatchedAction();

  @Override
  protected void onDispatch() {
    int action = fetch ? getDispatchedAction() : 0;
    if (handler != null) handler.onAction(this, action);
  }
}
