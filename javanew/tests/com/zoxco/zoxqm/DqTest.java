package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** Three Java members of one distributed queue and a C publisher, through a real qmd. */
class DqTest {
  private static final String QUEUE = "java.dq";
  private static final int NOT_PERMITTED = 27;

  @BeforeAll
  static void open() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
  }

  @AfterAll
  static void close() {
    assertEquals(0, Zoxqm.zoxqm_Close());
  }

  private static int member(int transport, String name, int weight, int tasks, short scheduler,
      double activation) {
    byte[] n = bytes(name);
    return ZoxqmCmQueueTransport.zoxqmcmTransport_CreateDistributedQueueEx(transport, n, n.length,
        weight, tasks, scheduler, activation / 5, activation);
  }

  /** A worker: its transport, member, queue, listener and dispatching thread. */
  private static final class Worker {
    final int transport = Cm.daemonTransport();
    final int queue = ZoxqmQueue.zoxqmQueue_Create();
    final int member;
    final ZoxqmCmListener listener;
    final AtomicInteger done = new AtomicInteger();
    final AtomicBoolean stop = new AtomicBoolean();
    final Thread thread;

    Worker(int weight, int tasks, Map<Long, Integer> seen, List<String> problems) {
      this(QUEUE, "dq.task", (short) 1, weight, tasks, seen, problems);
    }

    Worker(String name, String subject, short scheduler, int weight, int tasks,
        Map<Long, Integer> seen, List<String> problems) {
      // Heartbeats of 1 s against an activation of 5 s: under a sanitizer on
      // a loaded machine a 0.2 s heartbeat went unheard long enough for the
      // scheduler to change, and the new one ran a few tasks again.
      member = member(transport, name, weight, tasks, scheduler, 5.0);
      listener = new ZoxqmCmListener((l, m) -> {
        try {
          long n = ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "n", (short) 0, null);
          seen.merge(n, 1, Integer::sum);
          if (ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null) != 0)
            ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), m, null);
          else
            ZoxqmCmListener.zoxqmcmEvent_CompleteNonCertifiedMsg(member, m);
          done.incrementAndGet();
        } catch (RuntimeException e) {
          problems.add(e.toString());
        } finally {
          Msgs.destroy(m);
        }
      }).listen(queue, member, subject);
      thread = new Thread(() -> {
        while (!stop.get()) ZoxqmQueue.dispatch(queue, 0.2);
      });
      thread.start();
    }

    void end() throws InterruptedException {
      listener.destroy();
      ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(member);
      stop.set(true);
      thread.join();
      ZoxqmQueue.zoxqmQueue_Destroy(queue);
      ZoxqmTransport.zoxqmTransport_Destroy(transport);
    }
  }

  /**
   * Waits until `done`; fails once `state` (the counts of the work) has
   * stayed the same for 120 s. Not a deadline for the whole: under a
   * sanitizer on a loaded machine 5,000 tasks took longer than 120 s while
   * every worker was still making progress.
   */
  private static void waitFor(java.util.function.BooleanSupplier done,
      java.util.function.Supplier<String> state) throws InterruptedException {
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
    // A sanitizer's build runs the same path some six times slower.
    final int certified = System.getProperty("zoxqm.test.sanitize") == null ? 10000 : 5000;
    final int reliable = 200;
    Map<Long, Integer> seen = new ConcurrentHashMap<>();
    List<String> problems = java.util.Collections.synchronizedList(new ArrayList<>());
    List<Worker> workers = List.of(new Worker(1, 2, seen, problems),
        new Worker(1, 2, seen, problems), new Worker(2, 4, seen, problems));
    java.util.function.Supplier<String> state = () -> seen.size() + " seen, per worker "
        + workers.stream().map(w -> "" + w.done.get()).toList() + ", " + problems;
    try (Peer c = new Peer("cm_probe", "", "", Peer.daemon())) {
      c.send("create c.dqpub");
      assertEquals("created c.dqpub 0", c.waitFor("created"));
      // Held for the queue until a worker has processed each.
      c.send("add " + QUEUE + " dq.task");
      assertEquals("add 0", c.waitFor("add"));
      c.send("send dq.task 1 " + certified + " 0");
      assertEquals("sent dq.task " + certified + " 0", c.waitFor("sent"));
      waitFor(() -> seen.size() == certified, state);
      c.send("quit");
    }
    // Reliable tasks, completed explicitly as non-certified messages.
    int publisher = Cm.daemonTransport();
    for (int n = 1; n <= reliable; ++n) Msgs.send(publisher, Msgs.numbered("dq.task", 100000 + n));
    waitFor(() -> seen.size() == certified + reliable, state);
    ZoxqmTransport.zoxqmTransport_Destroy(publisher);
    for (Worker w : workers) w.end();

    assertEquals(List.of(), problems);
    List<Long> twice = new ArrayList<>();
    seen.forEach((n, times) -> {
      if (times != 1) twice.add(n);
    });
    assertEquals(List.of(), twice, "processed more than once");
    for (int n = 1; n <= certified; ++n) assertTrue(seen.containsKey((long) n), "task " + n);
    for (Worker w : workers) assertTrue(w.done.get() > 0, state.get());
  }

  /** The "task <n> <sequence>" lines of a worker: n to sequence. */
  private static void tasks(Map<Long, Long> into, String line) {
    String[] f = line.split(" ");
    into.put(Long.parseLong(f[1]), Long.parseLong(f[2]));
  }

  @Test
  void aKilledWorkersTasksAreReassignedAndTheSurvivorProcessesThem() throws Exception {
    final String name = "java.dq.kill";
    final String subject = "dq.kill";
    final String reassign = "_QM.WARN.QMCM.QUEUE.SCHEDULER.REASSIGN." + name;
    // The scheduler, which takes no task itself, on a transport of its own
    // where its advisories are raised.
    int transport = Cm.daemonTransport();
    int queue = ZoxqmQueue.zoxqmQueue_Create();
    List<String> advisories = java.util.Collections.synchronizedList(new ArrayList<>());
    ZoxqmListener watch = new ZoxqmListener((x, m) -> {
      advisories.add(Msgs.subject(m) + " " + Cm.string(m, "subject") + " "
          + Cm.string(m, "sender") + " "
          + (Cm.string(m, "reason") == null ? "-"
                                            : ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "seqno", (short) 0,
                                                  null) + " " + Cm.string(m, "reason")));
      Msgs.destroy(m);
    }).listen(queue, transport, "_QM.*.QMCM.QUEUE.SCHEDULER.*." + name);
    AtomicBoolean stop = new AtomicBoolean();
    Thread dispatcher = new Thread(() -> {
      while (!stop.get()) ZoxqmQueue.dispatch(queue, 0.2);
    });
    dispatcher.start();
    int scheduler = member(transport, name, 1, 0, (short) 10, 5.0);
    List<String> problems = java.util.Collections.synchronizedList(new ArrayList<>());
    ZoxqmCmListener schedulers = new ZoxqmCmListener((l, m) -> {
      problems.add("the scheduler got task " + ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "n", (short) 0, null));
      Msgs.destroy(m);
    }).listen(queue, scheduler, subject);
    Map<Long, Integer> seen = new ConcurrentHashMap<>();
    Worker survivor = null;
    Map<Long, Long> held = new TreeMap<>();
    int sent = 0;
    try {
      waitFor(() -> advisories.stream().anyMatch(a -> a.contains(".ACTIVE.")),
          () -> "no ACTIVE advisory: " + advisories);
      // The worker to be killed is heavier: it gets tasks first, up to its three.
      survivor = new Worker(name, subject, (short) 0, 1, 2, seen, problems);
      try (Peer doomed = Peer.jvm("com.zoxco.zoxqm.DqHoldingWorker", name, subject, "2", "3");
           Peer c = new Peer("cm_probe", "", "", Peer.daemon())) {
        doomed.waitFor("listening");
        c.send("create c.dqkill");
        assertEquals("created c.dqkill 0", c.waitFor("created"));
        c.send("add " + name + " " + subject);
        assertEquals("add 0", c.waitFor("add"));
        // Tasks in small steps until the doomed worker holds three (the
        // scheduler learns of it at its first status).
        while (held.size() < 3) {
          assertTrue(sent < 2000, "the doomed worker holds only " + held + " after " + sent);
          c.send("send " + subject + " " + (sent + 1) + " 20 0");
          assertEquals("sent " + subject + " 20 0", c.waitFor("sent"));
          sent += 20;
          for (String line; held.size() < 3 && (line = doomed.poll("task ", 1.0)) != null;)
            tasks(held, line);
        }
        // Killed while the next 1,000 are on their way.
        c.send("send " + subject + " " + (sent + 1) + " 1000 0");
        doomed.kill();
        assertEquals("sent " + subject + " 1000 0", c.waitFor("sent"));
        sent += 1000;
        final int all = sent;
        waitFor(() -> seen.size() == all,
            () -> seen.size() + " of " + all + " seen, " + problems + ", " + advisories);
        c.send("quit");
      }
    } finally {
      if (survivor != null) survivor.end();
      schedulers.destroy();
      // Not the blocking destroy: the last member's orderly exit waits out
      // the queue's hand-over timers.
      ZoxqmCmTransport.zoxqmcmTransport_Destroy(scheduler);
      stop.set(true);
      dispatcher.join();
      watch.destroy();
      ZoxqmQueue.zoxqmQueue_Destroy(queue);
      ZoxqmTransport.zoxqmTransport_Destroy(transport);
    }
    assertEquals(List.of(), problems);
    // Each task the killed worker held was taken back, said so, and ran
    // once on the survivor; every other task ran once there too.
    List<String> want = new ArrayList<>();
    for (long sequence : held.values())
      want.add(reassign + " " + subject + " c.dqkill " + sequence + " process unavailable");
    java.util.Collections.sort(want);
    List<String> got =
        new ArrayList<>(advisories.stream().filter(a -> a.startsWith(reassign)).toList());
    java.util.Collections.sort(got);
    assertEquals(want, got);
    List<Long> wrong = new ArrayList<>();
    for (long n = 1; n <= sent; ++n)
      if (seen.getOrDefault(n, 0) != 1) wrong.add(n);
    assertEquals(List.of(), wrong, "tasks not run exactly once: " + held + " were held");
  }

  @Test
  void backlogLimitsOfEachKindAreSetOnceAndCompletionsWithoutTaskDoNoHarm() throws Exception {
    int transport = Cm.daemonTransport();
    // A long activation: the election has not spoken yet.
    int m = member(transport, "java.dq.limits", 1, 1, (short) 1, 3.0);
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetTaskBacklogLimitInMessages(m, 100);
    assertEquals(NOT_PERMITTED, statusOf(
        () -> ZoxqmCmQueueTransport.zoxqmcmTransport_SetTaskBacklogLimitInMessages(m, 100)));
    // The other kind has a slot of its own.
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetTaskBacklogLimitInBytes(m, 1 << 20);
    assertEquals(NOT_PERMITTED, statusOf(
        () -> ZoxqmCmQueueTransport.zoxqmcmTransport_SetTaskBacklogLimitInBytes(m, 1 << 20)));
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetCompleteTime(m, 5.0);
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetWorkerTasks(m, 3);
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetWorkerWeight(m, 2);
    assertEquals(3, statusOf(() -> ZoxqmCmQueueTransport.zoxqmcmTransport_SetCompleteTime(m, -1)));
    // A message without "dqsn" completes task 0; nothing breaks.
    long plain = Msgs.numbered("dq.x", 1);
    ZoxqmCmListener.zoxqmcmEvent_CompleteNonCertifiedMsg(m, plain);
    ZoxqmCmQueueTransport.zoxqmcmTransport_SetWorkerTasks(m, 1);
    // Not the blocking destroy: a lone member's orderly exit waits out the
    // queue's hand-over timers (over a minute).
    ZoxqmCmTransport.zoxqmcmTransport_Destroy(m);
    // A destroyed member: the completion returns without a word.
    ZoxqmCmListener.zoxqmcmEvent_CompleteNonCertifiedMsg(m, plain);
    Msgs.destroy(plain);
    // Not a member: the queue calls say so.
    int cm = Cm.create(transport, "java.not.a.member", null);
    assertEquals(2, statusOf(() -> ZoxqmCmQueueTransport.zoxqmcmTransport_SetWorkerTasks(cm, 1)));
    ZoxqmCmListener.zoxqmcmEvent_CompleteNonCertifiedMsg(cm, 0);
    ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(cm);
    ZoxqmTransport.zoxqmTransport_Destroy(transport);
  }
}
