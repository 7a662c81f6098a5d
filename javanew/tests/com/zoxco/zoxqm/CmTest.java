package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Certified messaging between Java and the C probe, through a real qmd. */
class CmTest {
  private static final int INVALID_ARG = 3;
  private static final int INVALID_SUBJECT = 20;
  private static final int INVALID_TRANSPORT = 2;
  private static final int INVALID_NAME = 30;
  private static final double WAIT = 60.0;

  private static int transport;
  private int queue;
  private final List<Integer> cms = new ArrayList<>();

  @BeforeAll
  static void connect() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
    transport = Cm.daemonTransport();
  }

  @AfterAll
  static void close() {
    ZoxqmTransport.zoxqmTransport_Destroy(transport);
    assertEquals(0, Zoxqm.zoxqm_Close());
  }

  @BeforeEach
  void makeQueue() {
    queue = ZoxqmQueue.zoxqmQueue_Create();
  }

  @AfterEach
  void drop() {
    for (int cm : cms) ZoxqmCmTransport.zoxqmcmTransport_Destroy(cm);
    ZoxqmQueue.zoxqmQueue_Destroy(queue);
  }

  private int cm(String name, String ledger) {
    return cm(name, false, ledger);
  }

  private int cm(String name, boolean old, String ledger) {
    int id = Cm.create(transport, name, old, ledger);
    cms.add(id);
    return id;
  }

  private void dispatchUntil(BooleanSupplier done) {
    dispatchUntil(done, () -> "");
  }

  private void dispatchUntil(BooleanSupplier done, java.util.function.Supplier<String> state) {
    while (!done.getAsBoolean())
      assertTrue(ZoxqmQueue.dispatch(queue, WAIT), () -> "dispatch timed out; " + state.get());
  }

  /** Returns once the daemon has every subscription this transport made before. */
  private void sync() {
    TransportKit.sync(transport, queue);
  }

  /** The probe's review lines of `subject` until "reviewed". */
  private static List<String> review(Peer probe, String subject) throws Exception {
    probe.send("review " + subject);
    List<String> lines = new ArrayList<>();
    while (true) {
      String line = probe.waitFor("review");
      if (line.startsWith("reviewed")) return lines;
      lines.add(line);
    }
  }

  @Test
  void aJavaPublisherReachesACListenerAndSeesItsConfirmations() throws Exception {
    int pub = cm("java.pub", null);
    try (Peer c = new Peer("cm_probe", "", "", Peer.daemon())) {
      c.send("create c.sub old");
      assertEquals("created c.sub 0", c.waitFor("created"));
      Cm.addListener(pub, "c.sub", "cm.j2c");
      c.send("listen cm.j2c");
      assertEquals("listening cm.j2c 0", c.waitFor("listening"));
      for (int n = 1; n <= 20; ++n) Cm.send(pub, "cm.j2c", n);
      c.waitFor("data cm.j2c java.pub 20");
      c.send("count");
      assertEquals("count 20 1 20 0", c.waitFor("count"));
      // The publisher's review shows the listener's confirmations arriving.
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      Map<String, String> seen = new TreeMap<>();
      while (!"0".equals(seen.get("cm.j2c"))) {
        seen.clear();
        ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(pub, bytes("cm.>"), 4,
            new ZoxqmCmReviewLedgerInfo() {
              @Override
              public boolean invokeReviewCallback(long summary) {
                seen.put(Cm.string(summary, "subject"),
                    "" + ZoxqmMsg.zoxqmMsg_GetI64UTF(summary, "total_msgs", (short) 0, null));
                return false;
              }
            });
        assertTrue(System.nanoTime() < end, "still held: " + seen);
        Thread.sleep(20);
      }
      c.send("quit");
    }
  }

  @Test
  void aJavaListenerConfirmsExplicitlyAndTheCPublisherHoldsWhatItDidNot() throws Exception {
    int sub = cm("java.sub", true, null);
    List<Long> got = new ArrayList<>();
    List<String> problems = new ArrayList<>();
    ZoxqmCmListener l = new ZoxqmCmListener((x, m) -> {
      if (!"c.pub".equals(Cm.sender(m))) problems.add("sender " + Cm.sender(m));
      long n = ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "n", (short) 0, null);
      if (ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null) != n) problems.add("seq of " + n);
      if (n != got.size() + 1) problems.add("order at " + n);
      got.add(m);
    }).listen(queue, sub, "cm.c2j");
    sync();
    try (Peer c = new Peer("cm_probe", "", "", Peer.daemon())) {
      c.send("create c.pub");
      assertEquals("created c.pub 0", c.waitFor("created"));
      c.send("add java.sub cm.c2j");
      assertEquals("add 0", c.waitFor("add"));
      c.send("send cm.c2j 1 10 0");
      assertEquals("sent cm.c2j 10 0", c.waitFor("sent"));
      dispatchUntil(() -> got.size() == 10, () -> got.size() + " " + problems + " " + c.seen());
      assertEquals(List.of(), problems);
      // Nothing is confirmed on its own: the first five only.
      for (int i = 0; i < 5; ++i)
        ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), got.get(i), null);
      String want = "java.sub:5";
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      for (List<String> r = review(c, "cm.c2j"); !r.get(0).contains(want); r = review(c, "cm.c2j")) {
        assertTrue(System.nanoTime() < end, "review says " + r);
        Thread.sleep(20);
      }
      // A message confirmed twice is refused.
      assertEquals(27,
          statusOf(() -> ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), got.get(0), null)));
      for (int i = 5; i < 10; ++i)
        ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), got.get(i), null);
      want = "java.sub:10";
      for (List<String> r = review(c, "cm.c2j"); !r.get(0).contains(want); r = review(c, "cm.c2j")) {
        assertTrue(System.nanoTime() < end, "review says " + r);
        Thread.sleep(20);
      }
      c.send("quit");
    } finally {
      for (long m : got) Msgs.destroy(m);
      l.destroy(true);
    }
  }

  @Test
  void certifiedFieldsOfAPlainMessageAndTimeLimits() {
    long m = Msgs.numbered("cm.plain", 1);
    try {
      // A time limit gives the message an envelope; it is still not certified.
      ZoxqmCmMsg.zoxqmMsg_SetCMTimeLimit(m, 7.9, null);
      assertEquals(7.0, ZoxqmCmMsg.zoxqmMsg_GetCMTimeLimit(m, null));
      assertEquals(-1, ZoxqmCmMsg.zoxqmMsg_GetCMSender(m, new byte[255], null));
      assertEquals(0, ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null));
      assertEquals(INVALID_ARG, statusOf(() -> ZoxqmCmMsg.zoxqmMsg_SetCMTimeLimit(m, -1, null)));
    } finally {
      Msgs.destroy(m);
    }
    int pub = cm("java.limits", null);
    ZoxqmCmTransport.zoxqmcmTransport_SetDefaultCMTimeLimit(pub, 30);
    assertEquals(INVALID_ARG,
        statusOf(() -> ZoxqmCmTransport.zoxqmcmTransport_SetDefaultCMTimeLimit(pub, -1)));
  }

  @Test
  void badNamesAndSubjectsAreRefusedBeforeTheLibrary() {
    int pub = cm("java.names", null);
    byte[] tooLong = bytes("a".repeat(255));
    byte[] ok = bytes("x.y");
    record Case(String what, int status, Runnable call) {}
    List<Case> cases = List.of(
        new Case("add: a 255-byte name", INVALID_NAME,
            () -> ZoxqmCmTransport.zoxqmcmTransport_AddListener(pub, tooLong, 255, ok, ok.length)),
        new Case("add: a 255-byte subject", INVALID_SUBJECT,
            () -> ZoxqmCmTransport.zoxqmcmTransport_AddListener(pub, ok, ok.length, tooLong, 255)),
        new Case("allow: a length past the array", INVALID_ARG,
            () -> ZoxqmCmTransport.zoxqmcmTransport_AllowListener(pub, ok, 4)),
        new Case("disallow: a negative length", INVALID_ARG,
            () -> ZoxqmCmTransport.zoxqmcmTransport_DisallowListener(pub, ok, -1)),
        new Case("expire: a 255-byte subject", INVALID_SUBJECT,
            () -> ZoxqmCmTransport.zoxqmcmTransport_ExpireMessages(pub, tooLong, 255, 1)),
        new Case("review: no info object", INVALID_ARG,
            () -> ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(pub, null, 0, null)),
        new Case("queue: a 255-byte name", INVALID_NAME,
            () -> ZoxqmCmQueueTransport.zoxqmcmTransport_CreateDistributedQueueEx(transport,
                tooLong, 255, 1, 1, (short) 1, 1.0, 3.0)),
        new Case("listener: a 255-byte subject", INVALID_SUBJECT,
            () -> new ZoxqmCmListener(null).listen(queue, pub,
                new String(tooLong, StandardCharsets.UTF_8))),
        new Case("relay agent calls pass the library's status", INVALID_ARG,
            () -> ZoxqmCmTransport.zoxqmcmTransport_ConnectToRelayAgent(pub)),
        new Case("send on an unknown transport", INVALID_TRANSPORT,
            () -> Cm.send(424242, "cm.x", 1)));
    List<String> wrong = new ArrayList<>();
    for (Case c : cases) {
      int got;
      try {
        c.call().run();
        got = 0;
      } catch (ZoxqmException e) {
        got = e.getStatus();
      }
      if (got != c.status()) wrong.add(c.what() + ": " + got + ", not " + c.status());
    }
    assertEquals(List.of(), wrong);
    // Allowed and disallowed names: the library's own statuses come through.
    byte[] name = bytes("some.listener");
    ZoxqmCmTransport.zoxqmcmTransport_DisallowListener(pub, name, name.length);
    assertEquals(27, statusOf(() -> Cm.addListener(pub, "some.listener", "cm.names")));
    ZoxqmCmTransport.zoxqmcmTransport_AllowListener(pub, name, name.length);
    Cm.addListener(pub, "some.listener", "cm.names");
  }

  @Test
  void aKilledPublisherRestartsFromItsLedgerAndReviewsIt(@TempDir Path dir) throws Exception {
    String ledger = dir.resolve("java.ledger").toString();
    try (Peer child =
             Peer.jvm("com.zoxco.zoxqm.CmLedgerPublisher", Peer.daemon(), ledger, "java.ledger")) {
      assertEquals("sent", child.waitFor("sent"));
      child.kill();
    }
    assertTrue(Files.size(Path.of(ledger)) > 0);

    int cm = cm("java.ledger", ledger);
    Map<String, Long> held = new TreeMap<>();
    ZoxqmCmReviewLedgerInfo all = new ZoxqmCmReviewLedgerInfo() {
      @Override
      public boolean invokeReviewCallback(long summary) {
        held.put(Cm.string(summary, "subject"),
            ZoxqmMsg.zoxqmMsg_GetI64UTF(summary, "total_msgs", (short) 0, null));
        return false;
      }
    };
    // No subject reviews them all.
    ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(cm, null, 0, all);
    assertEquals(Map.of("ledger.a", 5L, "ledger.b", 3L), held);

    // True from the callback ends the review after one entry.
    AtomicInteger calls = new AtomicInteger();
    ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(cm, bytes(">"), 1,
        new ZoxqmCmReviewLedgerInfo() {
          @Override
          public boolean invokeReviewCallback(long summary) {
            calls.incrementAndGet();
            return true;
          }
        });
    assertEquals(1, calls.get());

    // An exception from the callback ends the review and reaches the caller.
    AtomicInteger before = new AtomicInteger();
    IllegalStateException e = assertThrows(IllegalStateException.class,
        () -> ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(cm, bytes(">"), 1,
            new ZoxqmCmReviewLedgerInfo() {
              @Override
              public boolean invokeReviewCallback(long summary) {
                if (before.incrementAndGet() == 2) throw new IllegalStateException("second");
                return false;
              }
            }));
    assertEquals("second", e.getMessage());
    assertEquals(2, before.get());
  }

  /** The "data <n> <sequence>" lines among `lines`. */
  private static List<String> data(List<String> lines) {
    return lines.stream().filter(l -> l.startsWith("data ")).toList();
  }

  @Test
  void aKilledListenerJvmRestartsFromItsLedgerAndCarriesOnWhereItStopped(@TempDir Path dir)
      throws Exception {
    String ledger = dir.resolve("java.sub.ledger").toString();
    String listener = "com.zoxco.zoxqm.CmLedgerListener";
    try (Peer c = new Peer("cm_probe", "", "", Peer.daemon())) {
      c.send("create c.pub.k");
      assertEquals("created c.pub.k 0", c.waitFor("created"));
      // Everything but 11 and 16 confirmed when the listener's JVM is killed.
      try (Peer first = Peer.jvm(listener, ledger, "java.sub.k", "cm.k", "11", "16")) {
        first.waitFor("listening");
        // The first message brings the listener's registration.
        c.send("send cm.k 1 1 0");
        assertEquals("sent cm.k 1 0", c.waitFor("sent"));
        c.waitFor("advisory _QM.INFO.QMCM.REGISTRATION.REQUEST");
        c.send("send cm.k 2 15 0");
        assertEquals("sent cm.k 15 0", c.waitFor("sent"));
        first.waitFor("confirmed 15");
        assertEquals("data 16 16", first.waitFor("data 16 "));
        first.kill();
      }
      assertTrue(Files.size(Path.of(ledger)) > 0);
      // Restarted with the same name and ledger: what it confirmed never
      // comes again, what it did not comes once, in order, and new messages
      // follow.
      try (Peer again = Peer.jvm(listener, ledger, "java.sub.k", "cm.k")) {
        assertEquals("data 16 16", again.waitFor("data 16 "));
        assertEquals(List.of("data 11 11"), data(again.seen()));
        again.waitFor("confirmed 16");
        c.send("send cm.k 17 1 0");
        assertEquals("sent cm.k 1 0", c.waitFor("sent"));
        assertEquals("data 17 17", again.waitFor("data 17 "));
        again.waitFor("confirmed 17");
        assertEquals(List.of("data 11 11"), data(again.seen()));
        assertEquals(List.of(), again.seen().stream().filter(l -> l.startsWith("refused")).toList());
        // Everything is confirmed now: the publisher holds nothing for it.
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        for (List<String> r = review(c, "cm.k"); !r.get(0).contains("java.sub.k:17");
             r = review(c, "cm.k")) {
          assertTrue(System.nanoTime() < end, "review says " + r);
          Thread.sleep(20);
        }
        again.kill();
      }
      c.send("quit");
    }
  }

  /** A count of /proc/self/status ("Threads", or "VmRSS" in kB). */
  private static long procStatus(String key) throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith(key + ":"))
        return Long.parseLong(line.substring(key.length() + 1).trim().split("\\s+")[0]);
    }
    throw new IllegalStateException("no " + key + " in /proc/self/status");
  }

  /** This JVM's threads as jstack prints them. */
  private static String jstack() throws Exception {
    Process p = new ProcessBuilder(System.getProperty("java.home") + "/bin/jstack",
        String.valueOf(ProcessHandle.current().pid())).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS));
    assertEquals(0, p.exitValue(), out);
    return out;
  }

  @Test
  void theBlockingDestroyReturnsOnceTheTransportIsGone() throws Exception {
    // Refused: thrown at once.
    assertEquals(INVALID_ARG,
        statusOf(() -> ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(424242)));
    // No callback running: the completion runs on this thread, inside the
    // library call, before the wait.
    int quiet = Cm.create(transport, "java.quiet", null);
    ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(quiet);
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(quiet)));
    assertEquals(INVALID_TRANSPORT, statusOf(() -> Cm.send(quiet, "cm.gone", 1)));

    // A thousand rounds with a dispatcher thread taking messages of the
    // transport's own listener while it is destroyed: each destroy returns
    // within the bound, whichever thread runs the completion, and the
    // listener goes before or after its transport by turns.
    AtomicBoolean stop = new AtomicBoolean();
    AtomicInteger delivered = new AtomicInteger();
    Thread dispatcher = new Thread(() -> {
      while (!stop.get()) ZoxqmQueue.dispatch(queue, 0.05);
    });
    dispatcher.start();
    List<WeakReference<ZoxqmCmListener>> listeners = new ArrayList<>();
    long threadsBefore = 0;
    long rssBefore = 0;
    long msgsBefore = 0;
    try {
      for (int round = 0; round < 1000; ++round) {
        if (round == 100) {
          // Warm: pools and the thread caches are as large as they get.
          threadsBefore = procStatus("Threads");
          rssBefore = procStatus("VmRSS");
          msgsBefore = CReference.liveMsgRecords();
        }
        int cm = Cm.create(10, null, null);
        ZoxqmCmListener l = new ZoxqmCmListener((x, m) -> {
          delivered.incrementAndGet();
          Msgs.destroy(m);
        }).listen(queue, cm, "loop.subject");
        listeners.add(new WeakReference<>(l));
        for (int n = 1; n <= 3; ++n) Cm.send(cm, "loop.subject", n);
        boolean listenerFirst = round % 2 == 1;
        if (listenerFirst) l.destroy();
        long start = System.nanoTime();
        Thread t = new Thread(() -> ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(cm));
        t.start();
        t.join(TimeUnit.SECONDS.toMillis(30));
        if (t.isAlive())
          throw new AssertionError("destroy " + round + " did not return in 30 s:\n" + jstack());
        assertTrue(System.nanoTime() - start < TimeUnit.SECONDS.toNanos(30));
        if (!listenerFirst) l.destroy();
      }
    } finally {
      stop.set(true);
      dispatcher.join();
    }
    assertTrue(delivered.get() > 0);
    // No thread is left in a destroy.
    String dump = jstack();
    assertFalse(dump.contains("zoxqmcmTransport_DestroyEx("), dump);
    // Nothing of the rounds stays behind: every listener's global reference
    // went with its destroy (the collector takes the objects), no control
    // thread is left, message records and the resident size are as after
    // the warm-up (a leaked transport a round would be 900 threads).
    long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
    long held;
    for (;;) {
      System.gc();
      held = listeners.stream().filter(w -> w.get() != null).count();
      if (held == 0 || System.nanoTime() > end) break;
      ZoxqmQueue.dispatch(queue, 0.01);
    }
    assertEquals(0, held, "listeners still held by native references");
    long threads = procStatus("Threads");
    assertTrue(threads <= threadsBefore + 2, "threads " + threadsBefore + " -> " + threads);
    long msgs = CReference.liveMsgRecords() - msgsBefore;
    assertTrue(msgs < 300, "message records left: " + msgs);
    long rss = procStatus("VmRSS");
    assertTrue(rss - rssBefore < 32 * 1024, "resident kB " + rssBefore + " -> " + rss);
  }
}
