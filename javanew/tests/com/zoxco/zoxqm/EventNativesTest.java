package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Queues, groups, listeners, vector listeners and timers on the process transport. */
class EventNativesTest {
  private static final int PT = ZoxqmTransport.PROCESS_TRANSPORT;
  private static final int INVALID_TRANSPORT = 2;
  private static final int INVALID_ARG = 3;
  private static final int ARG_CONFLICT = 5;
  private static final int INVALID_SUBJECT = 20;
  private static final int INVALID_EVENT = 60;
  private static final int INVALID_QUEUE = 62;
  private static final int INVALID_TIME_INTERVAL = 64;
  private static final double WAIT = 30.0;

  private int queue;

  @BeforeAll
  static void open() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
  }

  @AfterAll
  static void close() {
    assertEquals(0, Zoxqm.zoxqm_Close());
  }

  @BeforeEach
  void makeQueue() {
    queue = ZoxqmQueue.zoxqmQueue_Create();
  }

  @AfterEach
  void dropQueue() {
    ZoxqmQueue.zoxqmQueue_Destroy(queue);
  }

  /** Dispatches until `done` holds; fails on a time-out. */
  private static void dispatchUntil(int q, java.util.function.BooleanSupplier done) {
    while (!done.getAsBoolean()) assertTrue(ZoxqmQueue.dispatch(q, WAIT), "dispatch timed out");
  }

  @Test
  void queueNamesCountsPrioritiesAndLimitPolicies() {
    assertNotNull(ZoxqmQueue.zoxqmQueue_GetName(queue), "the library's own name");
    byte[] name = bytes("orders queue");
    ZoxqmQueue.zoxqmQueue_SetName(queue, name, name.length);
    assertArrayEquals(name, ZoxqmQueue.zoxqmQueue_GetName(queue));
    ZoxqmQueue.zoxqmQueue_SetName(queue, name, 6);
    assertArrayEquals(bytes("orders"), ZoxqmQueue.zoxqmQueue_GetName(queue));
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmQueue.zoxqmQueue_SetName(queue, name, name.length + 1)));
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmQueue.zoxqmQueue_SetName(queue, null, 0)));

    assertEquals(1, ZoxqmQueue.zoxqmQueue_GetPriority(queue));
    ZoxqmQueue.zoxqmQueue_SetPriority(queue, 7);
    assertEquals(7, ZoxqmQueue.zoxqmQueue_GetPriority(queue));

    // Every policy with its maximum and discard amount, read back apart.
    int[][] policies = {
      {ZoxqmQueue.DISCARD_NEW, 3, 1}, {ZoxqmQueue.DISCARD_FIRST, 4, 2},
      {ZoxqmQueue.DISCARD_LAST, 5, 5}, {ZoxqmQueue.DISCARD_NONE, 0, 0}
    };
    for (int[] p : policies) {
      ZoxqmQueue.zoxqmQueue_SetLimitPolicy(queue, p[0], p[1], p[2]);
      assertEquals(p[0], ZoxqmQueue.zoxqmQueue_GetLimitPolicy(queue));
      assertEquals(p[1], ZoxqmQueue.zoxqmQueue_GetMaxEvents(queue));
      assertEquals(p[2], ZoxqmQueue.zoxqmQueue_GetDiscardAmount(queue));
    }
    assertEquals(ARG_CONFLICT,
        statusOf(() -> ZoxqmQueue.zoxqmQueue_SetLimitPolicy(queue, ZoxqmQueue.DISCARD_NEW, 10, 2)));

    // The count sees posted messages; DISCARD_NEW at 3 keeps the first 3.
    ZoxqmQueue.zoxqmQueue_SetLimitPolicy(queue, ZoxqmQueue.DISCARD_NEW, 3, 1);
    List<Long> got = new ArrayList<>();
    ZoxqmListener l = new ZoxqmListener((x, m) -> {
      got.add(Msgs.n(m));
      Msgs.destroy(m);
    }).listen(queue, PT, "limit.x");
    for (int n = 1; n <= 5; ++n) Msgs.send(PT, Msgs.numbered("limit.x", n));
    assertEquals(3, ZoxqmQueue.zoxqmQueue_GetCount(queue));
    dispatchUntil(queue, () -> got.size() == 3);
    assertEquals(Arrays.asList(1L, 2L, 3L), got);
    assertEquals(0, ZoxqmQueue.zoxqmQueue_GetCount(queue));
    l.destroy();

    // Ids that name no queue (or another object) get the queue's status;
    // destroy and the name getter never throw.
    for (int bad : new int[] {0, 999_999, PT}) {
      assertEquals(INVALID_QUEUE, statusOf(() -> ZoxqmQueue.zoxqmQueue_GetCount(bad)));
      assertEquals(INVALID_QUEUE, statusOf(() -> ZoxqmQueue.zoxqmQueue_GetLimitPolicy(bad)));
      assertEquals(INVALID_QUEUE, statusOf(() -> ZoxqmQueue.zoxqmQueue_SetPriority(bad, 2)));
      assertNull(ZoxqmQueue.zoxqmQueue_GetName(bad));
      ZoxqmQueue.zoxqmQueue_Destroy(bad);
    }
  }

  @Test
  void aGroupDispatchesBothQueuesAndDestroyReportsByItsResult() {
    int other = ZoxqmQueue.zoxqmQueue_Create();
    int group = ZoxqmQueueGroup.zoxqmQueueGroup_Create();
    ZoxqmQueueGroup.zoxqmQueueGroup_Add(group, queue);
    ZoxqmQueueGroup.zoxqmQueueGroup_Add(group, other);
    List<String> seen = new ArrayList<>();
    ZoxqmListener.Handler h = (x, m) -> {
      seen.add(Msgs.subject(m));
      Msgs.destroy(m);
    };
    ZoxqmListener a = new ZoxqmListener(h).listen(queue, PT, "grp.a");
    ZoxqmListener b = new ZoxqmListener(h).listen(other, PT, "grp.b");
    Msgs.send(PT, Msgs.numbered("grp.a", 1));
    Msgs.send(PT, Msgs.numbered("grp.b", 2));
    while (seen.size() < 2) assertTrue(ZoxqmQueueGroup.dispatch(group, WAIT));
    assertTrue(seen.containsAll(List.of("grp.a", "grp.b")), seen.toString());

    ZoxqmQueueGroup.zoxqmQueueGroup_Remove(group, other);
    Msgs.send(PT, Msgs.numbered("grp.b", 3));
    assertFalse(ZoxqmQueueGroup.dispatch(group, 0.05), "a removed queue is no longer served");
    assertEquals(1, ZoxqmQueue.zoxqmQueue_GetCount(other));
    assertEquals(INVALID_QUEUE, statusOf(() -> ZoxqmQueueGroup.zoxqmQueueGroup_Add(group, 999_999)));
    a.destroy();
    b.destroy();
    assertTrue(ZoxqmQueueGroup.zoxqmQueueGroup_Destroy(group));
    assertFalse(ZoxqmQueueGroup.zoxqmQueueGroup_Destroy(group), "a second destroy fails, no throw");
    assertNotEquals(0, statusOf(() -> ZoxqmQueueGroup.zoxqmQueueGroup_TimedDispatch(group, 0)));
    ZoxqmQueue.zoxqmQueue_Destroy(other);
  }

  @Test
  void timersFireResetAndRefuseBadIntervals() {
    AtomicInteger fired = new AtomicInteger();
    AtomicReference<ZoxqmTimer> seen = new AtomicReference<>();
    ZoxqmTimer t = new ZoxqmTimer(x -> {
      seen.set(x);
      fired.incrementAndGet();
    }).start(queue, 0.01);
    dispatchUntil(queue, () -> fired.get() >= 3);
    assertSame(t, seen.get(), "the dispatch hands back the timer object itself");
    assertEquals(0.01, ZoxqmTimer.zoxqmEvent_GetInterval(t.getId()), 1e-9);
    ZoxqmTimer.zoxqmEvent_ResetTimerInterval(t.getId(), 0.02);
    assertEquals(0.02, ZoxqmTimer.zoxqmEvent_GetInterval(t.getId()), 1e-9);
    assertEquals(INVALID_TIME_INTERVAL,
        statusOf(() -> ZoxqmTimer.zoxqmEvent_ResetTimerInterval(t.getId(), -1)));
    int id = t.getId();
    t.destroy();
    assertEquals(INVALID_EVENT, statusOf(() -> ZoxqmTimer.zoxqmEvent_ResetTimerInterval(id, 1)));
    assertEquals(0.0, ZoxqmTimer.zoxqmEvent_GetInterval(id));

    // Interval 0 is allowed (fires at every turn); negative is refused and
    // no timer is left behind.
    AtomicInteger zero = new AtomicInteger();
    ZoxqmTimer z = new ZoxqmTimer(x -> zero.incrementAndGet()).start(queue, 0);
    dispatchUntil(queue, () -> zero.get() >= 2);
    z.destroy();
    ZoxqmTimer neg = new ZoxqmTimer(x -> {});
    assertEquals(INVALID_TIME_INTERVAL, statusOf(() -> neg.start(queue, -0.5)));
    assertEquals(0, neg.getId());
    assertEquals(INVALID_QUEUE, statusOf(() -> new ZoxqmTimer(x -> {}).start(999_999, 1)));
    // Firings still queued for destroyed timers are dropped, never handed out.
    Object o;
    do {
      o = ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, 0.05);
      assertTrue(o == null || o.getClass() == ZoxqmEvent.class, "a destroyed timer's object");
    } while (o == null);
  }

  @Test
  void javaAndCListenersGetEveryFieldInOrderBothWays() {
    final int count = 1000;
    List<String> problems = new ArrayList<>();
    AtomicInteger received = new AtomicInteger();
    ZoxqmListener java = new ZoxqmListener((x, m) -> {
      int n = received.incrementAndGet();
      String diff = CReference.checkAllTypes(m);
      if (diff != null) problems.add(n + ": " + diff);
      if (Msgs.n(m) != n) problems.add(n + ": n is " + Msgs.n(m));
      if (!Msgs.subject(m).equals("demo.j2c")) problems.add(n + ": " + Msgs.subject(m));
      Msgs.destroy(m);
    }).listen(queue, PT, "demo.>");
    long c = CReference.cListen(queue, PT, "demo.j2c");
    assertNotEquals(0, c);
    // Java publishes: the Java and the C listener each get all of them.
    for (int n = 1; n <= count; ++n) Msgs.send(PT, Msgs.fixture("demo.j2c", n));
    dispatchUntil(queue, () -> received.get() == count && CReference.cReceived(c) == count);
    assertEquals(count + " 0 0", CReference.cListenEnd(c));
    assertEquals(List.of(), problems);
    java.destroy();

    // C publishes, Java receives.
    AtomicInteger back = new AtomicInteger();
    ZoxqmListener fromC = new ZoxqmListener((x, m) -> {
      int n = back.incrementAndGet();
      if (CReference.checkAllTypes(m) != null || Msgs.n(m) != n) problems.add("from C " + n);
      Msgs.destroy(m);
    }).listen(queue, PT, "demo.c2j");
    assertEquals(0, CReference.cSend(PT, "demo.c2j", count));
    dispatchUntil(queue, () -> back.get() == count);
    assertEquals(List.of(), problems);
    fromC.destroy();
  }

  @Test
  void badListenerArgumentsGetTheirStatusAndLeaveNothingBehind() {
    // A long subject the library takes; 254 bytes reach the library (whose
    // wire form is too long for them), 255 and more stop in the native.
    String longest = ("x".repeat(40) + ".").repeat(3) + "x".repeat(40);
    ZoxqmListener ok = new ZoxqmListener((x, m) -> Msgs.destroy(m)).listen(queue, PT, longest);
    assertNotEquals(0, ok.getId());
    ok.destroy();
    Object[][] rows = {
      // subject bytes, length, queue, transport, status
      {bytes(""), 0, queue, PT, INVALID_SUBJECT},
      {bytes("a".repeat(254)), 254, queue, PT, INVALID_SUBJECT},
      {bytes("a".repeat(255)), 255, queue, PT, INVALID_SUBJECT},
      {bytes("a".repeat(10_000)), 10_000, queue, PT, INVALID_SUBJECT},
      {null, 0, queue, PT, INVALID_SUBJECT},
      {bytes("a.b"), 4, queue, PT, INVALID_ARG},
      {bytes("a.b"), -1, queue, PT, INVALID_ARG},
      {bytes("a..b"), 4, queue, PT, INVALID_SUBJECT},
      {bytes("a.b"), 3, 999_999, PT, INVALID_QUEUE},
      {bytes("a.b"), 3, queue, 999_999, INVALID_TRANSPORT},
    };
    for (Object[] r : rows) {
      ZoxqmListener l = new ZoxqmListener(null);
      int status = statusOf(() -> l.zoxqmEvent_CreateListener((int) r[2], (int) r[3], (byte[]) r[0], (int) r[1]));
      assertEquals((int) r[4], status, "subject of length " + r[1]);
      ZoxqmVectorListener v = new ZoxqmVectorListener(null);
      status = statusOf(() -> v.zoxqmEvent_CreateVectorListener((int) r[2], (int) r[3], (byte[]) r[0], (int) r[1], 1));
      assertEquals((int) r[4], status, "vector listener, subject of length " + r[1]);
    }
    // A send subject the library refuses: its status reaches Java.
    assertEquals(INVALID_SUBJECT, statusOf(() -> Msgs.send(PT, Msgs.numbered("_QM.x", 1))));
    // Destroying what is no event (nothing, a queue id) does nothing.
    ZoxqmEvent.zoxqmEvent_Destroy(0);
    ZoxqmEvent.zoxqmEvent_Destroy(999_999);
    ZoxqmEvent.zoxqmEvent_Destroy(queue);
    assertEquals(0, ZoxqmQueue.zoxqmQueue_GetCount(queue));
    // Sendv counts are checked against the array before it is read.
    long[] two = {Msgs.numbered("sv.a", 1), Msgs.numbered("sv.a", 2)};
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmTransport.zoxqmTransport_Sendv(PT, two, 3, null)));
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmTransport.zoxqmTransport_Sendv(PT, two, -1, null)));
    List<Long> got = new ArrayList<>();
    ZoxqmListener l = new ZoxqmListener((x, m) -> {
      got.add(Msgs.n(m));
      Msgs.destroy(m);
    }).listen(queue, PT, "sv.a");
    ZoxqmTransport.zoxqmTransport_Sendv(PT, two, 2, null);
    dispatchUntil(queue, () -> got.size() == 2);
    assertEquals(List.of(1L, 2L), got);
    l.destroy();
    Msgs.destroy(two[0]);
    Msgs.destroy(two[1]);
  }

  @Test
  void inboxesFillTheWhole255ByteArray() {
    byte[] inbox = new byte[255];
    int length = ZoxqmTransport.zoxqmTransport_CreateInbox(PT, inbox);
    assertTrue(length > 0 && length < 255);
    assertEquals(0, inbox[length]);
    assertTrue(Natives.text(Arrays.copyOf(inbox, length)).startsWith("_INBOX."));
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> ZoxqmTransport.zoxqmTransport_CreateInbox(PT, new byte[40]));
    assertEquals(INVALID_TRANSPORT, statusOf(() -> ZoxqmTransport.zoxqmTransport_CreateInbox(999_999, inbox)));
  }

  @Test
  void vectorBatchesHoldUpTo128AndEqualKeysShareThem() {
    List<Integer> sizes = new ArrayList<>();
    AtomicReference<Object> closure = new AtomicReference<>();
    AtomicInteger total = new AtomicInteger();
    List<String> problems = new ArrayList<>();
    ZoxqmVectorListener v = new ZoxqmVectorListener((x, msgs, count) -> {
      closure.set(x);
      sizes.add(count);
      for (int i = 0; i < count; ++i) {
        if (Msgs.n(msgs[i]) != total.incrementAndGet()) problems.add("order at " + total.get());
        Msgs.destroy(msgs[i]);
      }
    }).listen(queue, PT, "vec.one", 1);
    for (int n = 1; n <= 300; ++n) Msgs.send(PT, Msgs.numbered("vec.one", n));
    dispatchUntil(queue, () -> total.get() == 300);
    assertSame(v, closure.get(), "the dispatch hands back the vector listener object");
    assertEquals(List.of(), problems);
    assertEquals(List.of(128, 128, 44), sizes);
    v.destroy();

    // Listeners with equal keys share a batch; another key gets its own.
    List<String> batches = new ArrayList<>();
    ZoxqmVectorListener.Handler h = (x, msgs, count) -> {
      StringBuilder b = new StringBuilder();
      for (int i = 0; i < count; ++i) {
        b.append(Msgs.subject(msgs[i]).substring(4));
        Msgs.destroy(msgs[i]);
      }
      batches.add(b.toString());
    };
    ZoxqmVectorListener a = new ZoxqmVectorListener(h).listen(queue, PT, "key.a", 7);
    ZoxqmVectorListener b = new ZoxqmVectorListener(h).listen(queue, PT, "key.b", 7);
    ZoxqmVectorListener c = new ZoxqmVectorListener(h).listen(queue, PT, "key.c", 8);
    for (String s : new String[] {"a", "b", "a", "c", "c", "b"}) Msgs.send(PT, Msgs.numbered("key." + s, 0));
    dispatchUntil(queue, () -> batches.stream().mapToInt(String::length).sum() == 6);
    assertEquals(List.of("aba", "cc", "b"), batches);
    a.destroy();
    b.destroy();
    c.destroy();
  }

  @Test
  void aSignalWakesOnlyTheThreadWhoseCellHoldsTheId() throws Exception {
    ZoxqmListener l = new ZoxqmListener((x, m) -> Msgs.destroy(m)).listen(queue, PT, "sig.x");
    AtomicReference<long[]> keys = new AtomicReference<>(new long[2]);
    Object[] results = new Object[2];
    CountDownLatch keyed = new CountDownLatch(2);
    Thread[] threads = new Thread[2];
    for (int i = 0; i < 2; ++i) {
      final int me = i;
      threads[i] = new Thread(() -> {
        long key = ZoxqmDispatcher.zoxqmDispatchable_SetThreadKey();
        keys.get()[me] = key;
        keyed.countDown();
        results[me] = ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, 60.0);
        ZoxqmListener.getDispatchedMsgHandle();
        ZoxqmDispatcher.zoxqmDispatchable_ClearThreadKey(key);
      });
      threads[i].start();
    }
    keyed.await();
    ZoxqmDispatcher.zoxqmDispatchable_Signal(queue, keys.get()[0]);
    threads[0].join();
    assertNull(results[0], "the signalled thread returns without an event");
    // The other thread was woken too but its cell does not hold the id: it
    // still waits, and gets the next event.
    assertTrue(threads[1].isAlive());
    Msgs.send(PT, Msgs.numbered("sig.x", 1));
    threads[1].join();
    assertSame(l, results[1]);
    l.destroy();
  }

  @Test
  void twoThreadsDispatchingOneGroupEachGetTheirOwnEvents() throws Exception {
    int other = ZoxqmQueue.zoxqmQueue_Create();
    int group = ZoxqmQueueGroup.zoxqmQueueGroup_Create();
    ZoxqmQueueGroup.zoxqmQueueGroup_Add(group, queue);
    ZoxqmQueueGroup.zoxqmQueueGroup_Add(group, other);
    final int each = 2000;
    ConcurrentHashMap<String, AtomicInteger> counts = new ConcurrentHashMap<>();
    AtomicInteger wrong = new AtomicInteger();
    AtomicInteger total = new AtomicInteger();
    ZoxqmListener.Handler h = (x, m) -> {
      // The message parked on this thread belongs to the listener this
      // thread's dispatch returned.
      if (m == 0 || !Msgs.subject(m).equals(x == la ? "two.a" : "two.b")) wrong.incrementAndGet();
      if (m != 0) Msgs.destroy(m);
      counts.computeIfAbsent(Thread.currentThread().getName(), k -> new AtomicInteger()).incrementAndGet();
      total.incrementAndGet();
    };
    la = new ZoxqmListener(h).listen(queue, PT, "two.a");
    ZoxqmListener lb = new ZoxqmListener(h).listen(other, PT, "two.b");
    AtomicBoolean stop = new AtomicBoolean();
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < 2; ++i) {
      Thread t = new Thread(() -> {
        while (!stop.get()) ZoxqmQueueGroup.dispatch(group, 0.05);
      }, "dispatcher" + i);
      t.start();
      threads.add(t);
    }
    for (int n = 1; n <= each; ++n) {
      Msgs.send(PT, Msgs.numbered("two.a", n));
      Msgs.send(PT, Msgs.numbered("two.b", n));
    }
    long end = System.nanoTime() + 60_000_000_000L;
    while (total.get() < 2 * each && System.nanoTime() < end) Thread.onSpinWait();
    stop.set(true);
    for (Thread t : threads) t.join();
    assertEquals(2 * each, total.get());
    assertEquals(0, wrong.get());
    la.destroy();
    lb.destroy();
    assertTrue(ZoxqmQueueGroup.zoxqmQueueGroup_Destroy(group));
    ZoxqmQueue.zoxqmQueue_Destroy(other);
  }

  private static ZoxqmListener la;

  @Test
  void destroyingAListenerWhileAnotherThreadDispatchesIsSafe() throws Exception {
    AtomicBoolean stop = new AtomicBoolean();
    AtomicInteger handled = new AtomicInteger();
    AtomicReference<Throwable> failed = new AtomicReference<>();
    Thread dispatcher = new Thread(() -> {
      try {
        while (!stop.get()) {
          Object o = ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, 0.05);
          if (o instanceof ZoxqmListener) {
            // The object stays usable after its event is gone.
            long m = ZoxqmListener.getDispatchedMsgHandle();
            if (m != 0) Msgs.destroy(m);
            ((ZoxqmListener) o).getId();
            handled.incrementAndGet();
          }
        }
      } catch (Throwable t) {
        failed.set(t);
      }
    });
    Thread sender = new Thread(() -> {
      try {
        while (!stop.get()) Msgs.send(PT, Msgs.numbered("life.x", 1));
      } catch (Throwable t) {
        failed.set(t);
      }
    });
    long before = CReference.liveMsgRecords();
    dispatcher.start();
    sender.start();
    for (int i = 0; i < 10_000 && failed.get() == null; ++i) {
      ZoxqmListener l = new ZoxqmListener(null).listen(queue, PT, "life.x");
      l.destroy();
    }
    // Messages have flowed meanwhile: the last listener lives until the
    // dispatcher has handled some for it.
    ZoxqmListener last = new ZoxqmListener(null).listen(queue, PT, "life.x");
    int seen = handled.get();
    while (handled.get() < seen + 10 && failed.get() == null) Thread.onSpinWait();
    stop.set(true);
    sender.join();
    dispatcher.join();
    last.destroy();
    assertNull(failed.get());
    while (ZoxqmQueue.dispatch(queue, 0.01)) ZoxqmListener.getDispatchedMsgHandle();
    // The ended threads' pool caches may keep a few dozen records.
    long left = CReference.liveMsgRecords() - before;
    assertTrue(left < 300, "message records left: " + left);
  }

  @Test
  void messagesAHandlerDoesNotFetchAreNotLeaked() {
    ZoxqmListener l = new ZoxqmListener(null).listen(queue, PT, "skip.x");
    ZoxqmVectorListener v = new ZoxqmVectorListener(null).listen(queue, PT, "skip.v", 3);
    long before = 0;
    for (int round = 0; round < 4; ++round) {
      // The first round warms the pool's caches up and fetches everything.
      if (round == 1) before = CReference.liveMsgRecords();
      for (int n = 1; n <= 1000; ++n) Msgs.send(PT, Msgs.numbered("skip.x", n));
      for (int n = 1; n <= 1000; ++n) {
        assertSame(l, ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, WAIT));
        if (round == 0 || n % 2 == 0) Msgs.destroy(ZoxqmListener.getDispatchedMsgHandle());
      }
      for (int n = 1; n <= 300; ++n) Msgs.send(PT, Msgs.numbered("skip.v", n));
      for (int batch = 0; batch < 3; ++batch) {
        assertSame(v, ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, WAIT));
        if (round == 0 || batch == 1) {
          long[] msgs = new long[128];
          int count = ZoxqmVectorListener.getDispatchedMsgsHandle(msgs);
          for (int i = 0; i < count; ++i) Msgs.destroy(msgs[i]);
          assertEquals(0, ZoxqmVectorListener.getDispatchedMsgsHandle(msgs), "fetched once only");
        }
      }
    }
    // One more of each: the thread's last unfetched ones go too.
    Msgs.send(PT, Msgs.numbered("skip.x", 0));
    Msgs.send(PT, Msgs.numbered("skip.v", 0));
    assertSame(l, ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, WAIT));
    Msgs.destroy(ZoxqmListener.getDispatchedMsgHandle());
    assertSame(v, ZoxqmQueue.zoxqmQueue_TimedDispatch(queue, WAIT));
    long[] msgs = new long[128];
    assertEquals(1, ZoxqmVectorListener.getDispatchedMsgsHandle(msgs));
    Msgs.destroy(msgs[0]);
    // Records parked in the threads' pool caches come and go (about a
    // hundred); a leak would be 500 listener and 172 vector messages a round.
    long left = CReference.liveMsgRecords() - before;
    assertTrue(left < 300, "message records left: " + left);
    l.destroy();
    v.destroy();
  }
}
