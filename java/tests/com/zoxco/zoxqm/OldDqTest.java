package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import java.util.function.Supplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Three members of one distributed queue in the older binding and a C publisher. */
class OldDqTest {
  static final String QUEUE = "old.dq";
  static final int NOT_PERMITTED = 27;
  static final ZoxqmImplC lib = new ZoxqmImplC();
  static final ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
  static final ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
  static final ZoxqmImplCmTPortC cms = new ZoxqmImplCmTPortC();
  static String daemon;

  @BeforeAll
  static void start() throws ZoxqmException {
    int port = Peers.startQmd(Peers.program("qmd"));
    assertNotEquals(0, port, "qmd started");
    daemon = "tcp:127.0.0.1:" + port;
    lib.natOpenLib(8, 4, 5);
  }

  @AfterAll
  static void stop() throws ZoxqmException {
    lib.natCloseLib();
    Peers.stopQmd();
  }

  static int transport() throws ZoxqmException {
    return tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"), Peers.bytes(daemon),
        Peers.bytes(""));
  }

  /** A worker: its transport, member, queue, certified listener and dispatching thread. */
  static final class Worker {
    final int transport = transport();
    final int queue = queues.natCreateQueue(0);
    final int member;
    final AtomicInteger done = new AtomicInteger();
    final AtomicBoolean stop = new AtomicBoolean();
    final ZoxqmEvent listener;
    final Thread thread;

    Worker(int weight, int tasks, Map<Integer, Integer> seen) throws ZoxqmException {
      // Heartbeats of 1 s against an activation of 5 s, as the current
      // binding's test has them (0.2 s went unheard under a sanitizer).
      member = cms.natCmdCreate(transport, Peers.bytes(QUEUE), weight, tasks, 1, 1.0, 5.0);
      // Each task is confirmed when `invoke` returns.
      listener = new ZoxqmEvent() {
        @Override
        public void invoke(ZoxqmMsg msg) {
          seen.merge(Peers.fieldN(msg.bytes), 1, Integer::sum);
          done.incrementAndGet();
        }
      };
      cms.natCreateListener(member, listener, queue, Peers.bytes("odq.task"));
      thread = new Thread(() -> {
        try {
          while (!stop.get()) queues.natTimedDispatch(queue, 0.2);
        } catch (ZoxqmException e) {
          throw new IllegalStateException(e);
        }
      });
      thread.start();
    }

    void end() throws Exception {
      cms.natDestroyListener(member, listener, 0);
      // Not the blocking destroy: the last member's orderly exit waits out
      // the queue's hand-over timers.
      cms.natDestroy(member, 0);
      stop.set(true);
      thread.join();
      queues.natDestroyQueue(queue);
      tports.natDestroy(transport);
    }
  }

  static void waitFor(BooleanSupplier done, Supplier<String> state) throws InterruptedException {
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(120);
    while (!done.getAsBoolean()) {
      assertTrue(System.nanoTime() < end, () -> "not done in 120 s: " + state.get());
      Thread.sleep(20);
    }
  }

  @Test
  void threeJavaWorkersProcessEachTaskOnce() throws Exception {
    final int count = 1000;
    Map<Integer, Integer> seen = new ConcurrentHashMap<>();
    List<Worker> workers = List.of(new Worker(1, 2, seen), new Worker(1, 2, seen),
        new Worker(2, 4, seen));
    Supplier<String> state = () -> seen.size() + " seen, per worker "
        + workers.stream().map(w -> "" + w.done.get()).toList();
    long probe = Peers.startProbe(Peers.program("cm_probe"), daemon);
    assertNotEquals(0, probe, "cm_probe started");
    try {
      assertTrue(Peers.probeCommand(probe, "create c.odqpub"));
      assertEquals("created c.odqpub 0", Peers.probeWaitFor(probe, "created", 60));
      // Held for the queue until a worker has processed each.
      assertTrue(Peers.probeCommand(probe, "add " + QUEUE + " odq.task"));
      assertEquals("add 0", Peers.probeWaitFor(probe, "add", 60));
      assertTrue(Peers.probeCommand(probe, "send odq.task 1 " + count + " 0"));
      assertEquals("sent odq.task " + count + " 0", Peers.probeWaitFor(probe, "sent", 120));
      waitFor(() -> seen.size() == count, state);
    } finally {
      Peers.stopProbe(probe);
      for (Worker w : workers) w.end();
    }
    List<Integer> twice = new ArrayList<>();
    seen.forEach((n, times) -> {
      if (times != 1) twice.add(n);
    });
    Collections.sort(twice);
    assertEquals(List.of(), twice, "processed more than once");
    for (int n = 1; n <= count; ++n) assertTrue(seen.containsKey(n), "task " + n);
    for (Worker w : workers) assertTrue(w.done.get() > 0, state.get());
  }

  @Test
  void eachBacklogLimitKindHasItsOwnSlot() throws Exception {
    int transport = transport();
    // A long activation: the election has not spoken yet.
    int m = cms.natCmdCreate(transport, Peers.bytes("old.dq.limits"), 1, 1, 1, 0.6, 3.0);
    try {
      // Each kind can be set once: the second call of a kind is refused, so
      // a native passing the other kind shows here.
      cms.natCmdSetTaskBacklogLimitInMessages(m, 100);
      assertEquals(NOT_PERMITTED,
          Peers.status(() -> cms.natCmdSetTaskBacklogLimitInMessages(m, 100)));
      cms.natCmdSetTaskBacklogLimitInBytes(m, 1 << 20);
      assertEquals(NOT_PERMITTED,
          Peers.status(() -> cms.natCmdSetTaskBacklogLimitInBytes(m, 1 << 20)));
      cms.natCmdSetCompleteTime(m, 5.0);
      cms.natCmdSetWorkerTasks(m, 3);
      cms.natCmdSetWorkerWeight(m, 2);
      assertEquals(3, Peers.status(() -> cms.natCmdSetCompleteTime(m, -1)));
    } finally {
      cms.natDestroy(m, 0);
    }
    // Not a member: the queue calls say so.
    int cm = cms.natCreate(transport, Peers.bytes("old.not.a.member"), false, null, false, null);
    assertEquals(2, Peers.status(() -> cms.natCmdSetWorkerTasks(cm, 1)));
    cms.natDestroyEx(cm, 0);
    tports.natDestroy(transport);
  }
}
