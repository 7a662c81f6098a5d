package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Fault-tolerance members and a monitor from Java, through a real qmd. */
class FtTest {
  private static final int PREPARE = 1;
  private static final int ACTIVATE = 2;
  private static final int DEACTIVATE = 3;
  private static final int PREPARE_AND_ACTIVATE = 4;
  private static final double HEARTBEAT = 0.1;
  private static final double PREPARATION = 0.25;
  private static final double ACTIVATION = 0.5;

  private static int transportA;
  private static int transportB;
  private static int queue;

  @BeforeAll
  static void connect() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
    transportA = Cm.daemonTransport();
    transportB = Cm.daemonTransport();
    queue = ZoxqmQueue.zoxqmQueue_Create();
  }

  @AfterAll
  static void close() {
    ZoxqmQueue.zoxqmQueue_Destroy(queue);
    ZoxqmTransport.zoxqmTransport_Destroy(transportA);
    ZoxqmTransport.zoxqmTransport_Destroy(transportB);
    assertEquals(0, Zoxqm.zoxqm_Close());
  }

  /** Dispatches until `done`; fails after 60 s without it. */
  private static void dispatchUntil(BooleanSupplier done, Supplier<String> state) {
    long end = System.nanoTime() + 60_000_000_000L;
    while (!done.getAsBoolean()) {
      assertTrue(System.nanoTime() < end, () -> "not done in 60 s; " + state.get());
      ZoxqmQueue.dispatch(queue, 1.0);
    }
  }

  @Test
  void twoMembersTakeTurnsAndTheMonitorCountsThem() {
    String group = "java.ft.turns";
    List<Integer> counts = new ArrayList<>();
    ZoxqmFtMonitor monitor = new ZoxqmFtMonitor((m, n) -> counts.add(n))
        .watch(queue, transportA, group, 4 * ACTIVATION);

    // B alone: its prepare and activate, neither fetched, reach Java as one 4.
    List<Integer> b = new ArrayList<>();
    ZoxqmFtMember memberB = new ZoxqmFtMember((x, action) -> b.add(action));
    memberB.fetch = false;
    memberB.join(queue, transportB, group, 1, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    dispatchUntil(() -> b.size() == 2, () -> "b " + b);
    assertEquals(PREPARE_AND_ACTIVATE, ZoxqmFtMember.getDispatchedAction());
    assertEquals(0, ZoxqmFtMember.getDispatchedAction(), "fetched once");
    b.clear();
    memberB.fetch = true;
    dispatchUntil(() -> counts.contains(1), () -> "counts " + counts);

    // A heavier member joins: it activates, B deactivates.
    List<Integer> a = new ArrayList<>();
    ZoxqmFtMember memberA = new ZoxqmFtMember((x, action) -> a.add(action))
        .join(queue, transportA, group, 5, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    dispatchUntil(() -> (a.contains(ACTIVATE) || a.contains(PREPARE_AND_ACTIVATE))
            && b.contains(DEACTIVATE), () -> "a " + a + " b " + b);
    assertTrue(a.equals(List.of(PREPARE, ACTIVATE)) || a.equals(List.of(PREPARE_AND_ACTIVATE)),
        "a " + a);
    assertEquals(List.of(DEACTIVATE), b);

    // The active member leaves: B takes over.
    b.clear();
    memberA.destroy();
    // Its prepare and activate may come in one dispatch, then merged.
    dispatchUntil(() -> b.contains(ACTIVATE) || b.contains(PREPARE_AND_ACTIVATE), () -> "b " + b);
    assertTrue(b.equals(List.of(PREPARE, ACTIVATE)) || b.equals(List.of(PREPARE_AND_ACTIVATE)),
        "b " + b);
    // The monitor hears each member's own heartbeats, so while two members
    // swap it may count 0 or 2 for a moment (at load, A's activation can
    // reach it before B's deactivation), never more than the members there
    // are; once the swap is over it counts one again.
    assertTrue(counts.stream().allMatch(n -> n >= 0 && n <= 2), "counts " + counts);
    dispatchUntil(() -> counts.get(counts.size() - 1) == 1, () -> "counts " + counts);
    memberB.destroy();
    monitor.destroy();
    // Destroying again does nothing.
    ZoxqmFtMember.zoxqmftMember_Destroy(memberB.getId() == 0 ? 424242 : memberB.getId());
    ZoxqmFtMonitor.zoxqmftMonitor_Destroy(424242);
  }

  @Test
  void anUnfetchedActionIsOverwrittenExceptPrepareThenActivate() {
    // The merge rule with two quick members of one group on this thread:
    // a deactivate after an unfetched action replaces it.
    String group = "java.ft.overwrite";
    List<Integer> b = new ArrayList<>();
    ZoxqmFtMember memberB = new ZoxqmFtMember((x, action) -> b.add(action));
    memberB.join(queue, transportB, group, 1, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    dispatchUntil(() -> b.contains(ACTIVATE), () -> "b " + b);
    b.clear();
    memberB.fetch = false;
    List<Integer> a = new ArrayList<>();
    ZoxqmFtMember memberA = new ZoxqmFtMember((x, action) -> a.add(action))
        .join(queue, transportA, group, 5, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    memberA.fetch = false;
    // A's prepare, then its activate, then B's deactivate, none fetched: the
    // last overwrites the merged 4.
    dispatchUntil(() -> a.size() + b.size() >= 3, () -> "a " + a + " b " + b);
    assertEquals(DEACTIVATE, ZoxqmFtMember.getDispatchedAction());
    memberA.destroy();
    memberB.destroy();
  }

  @Test
  void badMemberInputIsRefused() {
    byte[] longName = bytes("g".repeat(255));
    byte[] group = bytes("java.ft.bad");
    record Case(String what, int status, Runnable call) {}
    List<Case> cases = List.of(
        new Case("a 255-byte group name", 30,
            () -> new ZoxqmFtMember(null).zoxqmftMember_Create(queue, transportA, longName, 255, 1,
                1, HEARTBEAT, PREPARATION, ACTIVATION)),
        new Case("heartbeat not below activation", 3,
            () -> new ZoxqmFtMember(null).zoxqmftMember_Create(queue, transportA, group,
                group.length, 1, 1, ACTIVATION, 0, ACTIVATION)),
        new Case("goal 0", 3,
            () -> new ZoxqmFtMember(null).zoxqmftMember_Create(queue, transportA, group,
                group.length, 1, 0, HEARTBEAT, PREPARATION, ACTIVATION)),
        new Case("a length past the array", 3,
            () -> new ZoxqmFtMember(null).zoxqmftMember_Create(queue, transportA, group,
                group.length + 1, 1, 1, HEARTBEAT, PREPARATION, ACTIVATION)),
        new Case("a monitor without lost interval", 3,
            () -> new ZoxqmFtMonitor(null).zoxqmftMonitor_Create(queue, transportA, group,
                group.length, 0)),
        new Case("a monitor's 255-byte group name", 30,
            () -> new ZoxqmFtMonitor(null).zoxqmftMonitor_Create(queue, transportA, longName, 255,
                1.0)),
        new Case("the weight of an unknown member", 3,
            () -> ZoxqmFtMember.zoxqmftMember_SetWeight(424242, 1)));
    List<String> wrong = new ArrayList<>();
    for (Case c : cases) {
      int got = statusOf(c.call());
      if (got != c.status()) wrong.add(c.what() + ": " + got + ", not " + c.status());
    }
    assertEquals(List.of(), wrong);
    // Weights cross as u16: 70000 is taken (as 4464), not refused.
    ZoxqmFtMember m = new ZoxqmFtMember(null)
        .join(queue, transportA, "java.ft.weights", 1, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    ZoxqmFtMember.zoxqmftMember_SetWeight(m.getId(), 70000);
    ZoxqmFtMember.zoxqmftMember_SetWeight(m.getId(), 0);
    m.destroy();
  }
}
