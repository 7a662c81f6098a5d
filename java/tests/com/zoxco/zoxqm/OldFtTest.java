package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Fault-tolerance members and a monitor of the older binding, through a real qmd. */
class OldFtTest {
  static final int ACTIVATE = 2;
  static final double HEARTBEAT = 0.1;
  static final double PREPARATION = 0.25;
  static final double ACTIVATION = 0.5;
  static final ZoxqmImplC lib = new ZoxqmImplC();
  static final ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
  static final ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
  static int transportA;
  static int transportB;
  static int queue;

  @BeforeAll
  static void start() throws ZoxqmException {
    int port = Peers.startQmd(Peers.program("qmd"));
    assertNotEquals(0, port, "qmd started");
    lib.natOpenLib(8, 4, 5);
    byte[] daemon = Peers.bytes("tcp:127.0.0.1:" + port);
    transportA = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"), daemon,
        Peers.bytes(""));
    transportB = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"), daemon,
        Peers.bytes(""));
    queue = queues.natCreateQueue(0);
  }

  @AfterAll
  static void stop() throws ZoxqmException {
    queues.natDestroyQueue(queue);
    tports.natDestroy(transportA);
    tports.natDestroy(transportB);
    lib.natCloseLib();
    Peers.stopQmd();
  }

  /** A member that keeps the actions `invoke` was called with. */
  static class Member extends ZoxqmFtMember {
    final List<Integer> actions = new ArrayList<>();

    @Override
    public synchronized void invoke(int action) {
      actions.add(action);
    }

    synchronized boolean active() {
      return !actions.isEmpty() && actions.get(actions.size() - 1) == ACTIVATE;
    }

    synchronized String seen() {
      return actions.toString();
    }
  }

  /** Dispatches until `done`; fails after 60 s without it. */
  static void dispatchUntil(BooleanSupplier done, Supplier<String> state) throws ZoxqmException {
    long end = System.nanoTime() + 60_000_000_000L;
    while (!done.getAsBoolean()) {
      assertTrue(System.nanoTime() < end, () -> "not done in 60 s; " + state.get());
      queues.natTimedDispatch(queue, 0.5);
    }
  }

  @Test
  void twoMembersTakeTurnsAndAMonitorThatThrowsStillCounts() throws ZoxqmException {
    String group = "old.ft.turns";
    List<Integer> counts = new ArrayList<>();
    // Every call throws: each exception is printed and cleared, and the
    // dispatching goes on.
    ZoxqmFtMonitor monitor = new ZoxqmFtMonitor() {
      @Override
      public void invoke(int activeMembers) {
        synchronized (counts) {
          counts.add(activeMembers);
        }
        throw new IllegalStateException("monitor callback throws");
      }
    };
    monitor.natCreate(transportB, queue, Peers.bytes(group), 1.0);
    Member a = new Member();
    Member b = new Member();
    a.natCreate(transportA, queue, Peers.bytes(group), 2, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    dispatchUntil(a::active, a::seen);
    b.natCreate(transportB, queue, Peers.bytes(group), 1, 1, HEARTBEAT, PREPARATION, ACTIVATION);
    dispatchUntil(() -> lastCount(counts) == 1, counts::toString);
    // The lighter member stays inactive while the heavier one lives; its
    // weight changes through the library.
    b.natSetWeight(1);
    assertTrue(b.seen().equals("[]"), "b: " + b.seen());

    // Takeover: the active member goes, the other one activates.
    a.natDestroy();
    assertNull(a._jniptr);
    assertEquals(60, Peers.status(() -> a.natSetWeight(3)));
    dispatchUntil(b::active, b::seen);
    // The monitor sees the gap and the new active member.
    dispatchUntil(() -> lastCount(counts) == 1, counts::toString);

    b.natDestroy();
    dispatchUntil(() -> lastCount(counts) == 0, counts::toString);
    monitor.natDestroy();
    assertNull(monitor._jniptr);
    assertEquals(60, Peers.status(monitor::natDestroy));
  }

  static int lastCount(List<Integer> counts) {
    synchronized (counts) {
      return counts.isEmpty() ? -1 : counts.get(counts.size() - 1);
    }
  }

  @Test
  void refusedMembersAndMonitorsKeepNoNativeState() throws ZoxqmException {
    byte[] group = Peers.bytes("old.ft.bad");
    record Case(String what, int status, Peers.Call call, Object object) {}
    Member m1 = new Member();
    Member m2 = new Member();
    Member m3 = new Member();
    ZoxqmFtMonitor n1 = new ZoxqmFtMonitor();
    ZoxqmFtMonitor n2 = new ZoxqmFtMonitor();
    List<Case> cases = List.of(
        new Case("heartbeat not below activation", 3,
            () -> m1.natCreate(transportA, queue, group, 1, 1, 0.5, 0, 0.5), m1),
        new Case("an empty group name", 3,
            () -> m2.natCreate(transportA, queue, Peers.bytes(""), 1, 1, 0.1, 0, 0.5), m2),
        new Case("an unknown transport", 2,
            () -> m3.natCreate(424242, queue, group, 1, 1, 0.1, 0, 0.5), m3),
        new Case("a monitor's lost interval of 0", 3,
            () -> n1.natCreate(transportA, queue, group, 0), n1),
        new Case("a monitor on an unknown queue", 62,
            () -> n2.natCreate(transportA, 424242, group, 1.0), n2));
    List<String> wrong = new ArrayList<>();
    for (Case c : cases) {
      int got = Peers.status(c.call());
      if (got != c.status()) wrong.add(c.what() + ": " + got + ", not " + c.status());
      byte[] ptr = c.object() instanceof ZoxqmFtMember m ? m._jniptr
          : ((ZoxqmFtMonitor) c.object())._jniptr;
      if (ptr != null) wrong.add(c.what() + ": _jniptr left set");
    }
    assertEquals(List.of(), wrong);
    // A weight above 16 bits is cut to them, as the library's type is.
    Member wide = new Member();
    wide.natCreate(transportA, queue, Peers.bytes("old.ft.wide"), 70000, 1, 0.1, 0, 0.5);
    wide.natSetWeight(70001);
    wide.natDestroy();
  }
}
