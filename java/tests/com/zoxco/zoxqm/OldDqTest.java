package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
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
      this(QUEUE, "odq.task", 1, weight, tasks, seen);
    }

    Worker(String name, String subject, int scheduler, int weight, int tasks,
        Map<Integer, Integer> seen) throws ZoxqmException {
      // Heartbeats of 1 s against an activation of 5 s, as the current
      // binding's test has them (0.2 s went unheard under a sanitizer).
      member = cms.natCmdCreate(transport, Peers.bytes(name), weight, tasks, scheduler, 1.0, 5.0);
      // Each task is confirmed when `invoke` returns.
      listener = new ZoxqmEvent() {
        @Override
        public void invoke(ZoxqmMsg msg) {
          seen.merge(Peers.fieldN(msg.bytes), 1, Integer::sum);
          done.incrementAndGet();
        }
      };
      cms.natCreateListener(member, listener, queue, Peers.bytes(subject));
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

  /**
   * Waits until `done`; fails once `state` (the counts of the work) has
   * stayed the same for 120 s. Not a deadline for the whole: under a
   * sanitizer on a loaded machine 5,000 tasks took longer than 120 s while
   * every worker was still making progress.
   */
  static void waitFor(BooleanSupplier done, Supplier<String> state) throws InterruptedException {
    String last = state.get();
    long since = System.nanoTime();
    while (!done.getAsBoolean()) {
      String now = state.get();
      if (!now.equals(last)) {
        last = now;
        since = System.nanoTime();
      }
      String stuck = now;
      assertTrue(System.nanoTime() - since < TimeUnit.SECONDS.toNanos(120),
          () -> "no progress in 120 s: " + stuck);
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
  void aKilledWorkersTasksAreReassignedAndTheSurvivorProcessesThem() throws Exception {
    final String name = "old.dq.kill";
    final String subject = "odq.kill";
    final String reassign = "_QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN." + name;
    // The scheduler, which takes no task itself, on a transport of its own
    // where its advisories are raised.
    int transport = transport();
    int queue = queues.natCreateQueue(0);
    List<String> advisories = Collections.synchronizedList(new ArrayList<>());
    ZoxqmEvent watch = new ZoxqmEvent() {
      @Override
      public void invoke(ZoxqmMsg msg) {
        advisories.add(Peers.text(msg.sendSubject) + " " + Peers.stringField(msg.bytes, "subject")
            + " " + Peers.stringField(msg.bytes, "sender") + " "
            + Peers.longField(msg.bytes, "seqno") + " " + Peers.stringField(msg.bytes, "reason"));
      }
    };
    tports.natCreateListener(transport, watch, queue,
        Peers.bytes("_QM.*.QMCM.QUEUE.SCHEDULER.*." + name));
    AtomicBoolean stop = new AtomicBoolean();
    Thread dispatcher = new Thread(() -> {
      try {
        while (!stop.get()) queues.natTimedDispatch(queue, 0.2);
      } catch (ZoxqmException e) {
        throw new IllegalStateException(e);
      }
    });
    dispatcher.start();
    int scheduler = cms.natCmdCreate(transport, Peers.bytes(name), 1, 0, 10, 1.0, 5.0);
    List<String> problems = Collections.synchronizedList(new ArrayList<>());
    ZoxqmEvent schedulers = new ZoxqmEvent() {
      @Override
      public void invoke(ZoxqmMsg msg) {
        problems.add("the scheduler got task " + Peers.fieldN(msg.bytes));
      }
    };
    cms.natCreateListener(scheduler, schedulers, queue, Peers.bytes(subject));
    Map<Integer, Integer> seen = new ConcurrentHashMap<>();
    Worker survivor = null;
    // The killed worker's tasks: n to "<sender> <sequence>".
    Map<Integer, String> held = new TreeMap<>();
    int sent = 0;
    long probe = 0;
    OldPushTest.Program doomed = null;
    try {
      waitFor(() -> advisories.stream().anyMatch(a -> a.contains(".ACTIVE.")),
          () -> "no ACTIVE advisory: " + advisories);
      // The worker to be killed is heavier: it gets tasks first, up to its three.
      survivor = new Worker(name, subject, 0, 1, 2, seen);
      doomed = new OldPushTest.Program("hold", daemon, name, subject, "2", "3");
      List<String> passed = new ArrayList<>();
      OldCmTest.lineOf(doomed, "listening", passed);
      probe = Peers.startProbe(Peers.program("cm_probe"), daemon);
      assertNotEquals(0, probe, "cm_probe started");
      assertTrue(Peers.probeCommand(probe, "create c.odqkill"));
      assertEquals("created c.odqkill 0", Peers.probeWaitFor(probe, "created", 60));
      assertTrue(Peers.probeCommand(probe, "add " + name + " " + subject));
      assertEquals("add 0", Peers.probeWaitFor(probe, "add", 60));
      // Tasks in small steps until the doomed worker holds three (the
      // scheduler learns of it at its first status).
      while (held.size() < 3) {
        assertTrue(sent < 2000, "the doomed worker holds only " + held + " after " + sent);
        assertTrue(Peers.probeCommand(probe, "send " + subject + " " + (sent + 1) + " 20 0"));
        assertEquals("sent " + subject + " 20 0", Peers.probeWaitFor(probe, "sent", 60));
        sent += 20;
        for (String line; held.size() < 3 && (line = doomed.next(1.0)) != null;) {
          String[] f = line.split(" ", 3);
          if (f[0].equals("task")) {
            held.put(Integer.parseInt(f[1]), f[2]);
          } else {
            passed.add(line);
          }
        }
      }
      // Killed while the next 1,000 are on their way.
      assertTrue(Peers.probeCommand(probe, "send " + subject + " " + (sent + 1) + " 1000 0"));
      OldCmTest.kill(doomed);
      assertEquals("sent " + subject + " 1000 0", Peers.probeWaitFor(probe, "sent", 120));
      sent += 1000;
      final int all = sent;
      waitFor(() -> seen.size() == all,
          () -> seen.size() + " of " + all + " seen, " + problems + ", " + advisories);
    } finally {
      if (doomed != null) OldCmTest.kill(doomed);
      if (probe != 0) Peers.stopProbe(probe);
      if (survivor != null) survivor.end();
      cms.natDestroyListener(scheduler, schedulers, 0);
      // Not the blocking destroy: the last member's orderly exit waits out
      // the queue's hand-over timers.
      cms.natDestroy(scheduler, 0);
      stop.set(true);
      dispatcher.join();
      tports.natDestroyListener(transport, watch, 0);
      queues.natDestroyQueue(queue);
      tports.natDestroy(transport);
    }
    assertEquals(List.of(), problems);
    // Each task the killed worker held was taken back, said so, and ran
    // once on the survivor; every other task ran once there too.
    List<String> want = new ArrayList<>();
    for (String task : held.values()) {
      String[] senderAndSequence = task.split(" ");
      assertEquals("c.odqkill", senderAndSequence[0], held.toString());
      want.add(reassign + " " + subject + " c.odqkill " + senderAndSequence[1]
          + " process unavailable");
    }
    Collections.sort(want);
    List<String> got =
        new ArrayList<>(advisories.stream().filter(a -> a.startsWith(reassign)).toList());
    Collections.sort(got);
    assertEquals(want, got);
    List<Integer> wrong = new ArrayList<>();
    for (int n = 1; n <= sent; ++n)
      if (seen.getOrDefault(n, 0) != 1) wrong.add(n);
    assertEquals(List.of(), wrong, "tasks not run exactly once: " + held + " were held");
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
