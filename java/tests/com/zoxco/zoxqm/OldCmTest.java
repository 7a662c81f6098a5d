package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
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
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Certified messaging of the older binding with the C certified probe, through a real qmd. */
class OldCmTest {
  static final int INVALID_ARG = 3;
  static final int INVALID_EVENT = 60;
  static final int NOT_PERMITTED = 27;
  static final ZoxqmImplC lib = new ZoxqmImplC();
  static final ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
  static final ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
  static final ZoxqmImplCmTPortC cms = new ZoxqmImplCmTPortC();
  static String daemon;
  static int tport;

  @BeforeAll
  static void start() throws ZoxqmException {
    int port = Peers.startQmd(Peers.program("qmd"));
    assertNotEquals(0, port, "qmd started");
    daemon = "tcp:127.0.0.1:" + port;
    lib.natOpenLib(8, 4, 5);
    tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"), Peers.bytes(daemon),
        Peers.bytes(""));
  }

  @AfterAll
  static void stop() throws ZoxqmException {
    if (tport != 0) tports.natDestroy(tport);
    lib.natCloseLib();
    Peers.stopQmd();
  }

  /** The C certified probe on the test's daemon. */
  static final class Probe implements AutoCloseable {
    final long handle = Peers.startProbe(Peers.program("cm_probe"), daemon);

    Probe() {
      assertNotEquals(0, handle, "cm_probe started");
    }

    String ask(String command, String answer) {
      assertTrue(Peers.probeCommand(handle, command));
      String line = Peers.probeWaitFor(handle, answer, 60);
      assertFalse(line.isEmpty(), "no '" + answer + "' after '" + command + "'");
      return line;
    }

    /** Asks for the review of `subject` until its line holds `want`. */
    void reviewUntil(String subject, String want) throws InterruptedException {
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      String line = ask("review " + subject, "review ");
      while (!line.contains(want)) {
        assertTrue(System.nanoTime() < end, "review says " + line);
        Thread.sleep(20);
        line = ask("review " + subject, "review ");
      }
    }

    @Override
    public void close() {
      Peers.stopProbe(handle);
    }
  }

  static int cm(String name, boolean old, String ledger) throws ZoxqmException {
    return cms.natCreate(tport, Peers.bytes(name), old, Peers.bytes(ledger), false, null);
  }

  /** Returns once the daemon has every subscription the transport made before. */
  static void subscribed(int q) throws ZoxqmException {
    byte[] inbox = tports.natCreateInbox(tport);
    Recorder back = new Recorder();
    tports.natCreateListener(tport, back, q, inbox);
    tports.natSend(tport, Peers.messageBytes(0), 0, inbox, null);
    assertTrue(Recorder.dispatchUntil(q, back, 1));
    tports.natDestroyListener(tport, back, 0);
  }

  @Test
  void aJavaPublisherReachesACListenerAndEachSendReturnsItsCertifiedFields() throws Exception {
    int pub = cm("old.pub", false, null);
    try (Probe c = new Probe()) {
      assertEquals("created old.sub 0", c.ask("create old.sub old", "created"));
      cms.natAddListener(pub, Peers.bytes("old.sub"), Peers.bytes("ocm.j2c"));
      assertEquals("listening ocm.j2c 0", c.ask("listen ocm.j2c", "listening"));
      for (int n = 1; n <= 20; ++n) {
        byte[] sent = cms.natSend(pub, Peers.messageBytes(n), 0, null, 0, Peers.bytes("ocm.j2c"),
            null);
        // The envelope that comes back holds what the send added.
        assertEquals("old.pub " + n, Peers.certified(sent));
      }
      assertFalse(Peers.probeWaitFor(c.handle, "data ocm.j2c old.pub 20", 60).isEmpty());
      assertEquals("count 20 1 20 0", c.ask("count", "count"));
      // The listener's automatic confirmations reach the publisher.
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      Map<String, Long> held = review(pub, "ocm.>");
      while (held.getOrDefault("ocm.j2c", -1L) != 0) {
        assertTrue(System.nanoTime() < end, "still held: " + held);
        Thread.sleep(20);
        held = review(pub, "ocm.>");
      }
    } finally {
      cms.natDestroy(pub, 0);
    }
  }

  @Test
  void aJavaListenerConfirmsExplicitlyAndTheCPublisherHoldsTheRest() throws Exception {
    int q = queues.natCreateQueue(0);
    int sub = cm("old.sub.j", true, null);
    Recorder r = new Recorder();
    cms.natCreateListener(sub, r, q, Peers.bytes("ocm.c2j"));
    cms.natSetExplConfirm(r);
    subscribed(q);
    try (Probe c = new Probe()) {
      assertEquals("created old.pub.c 0", c.ask("create old.pub.c", "created"));
      assertEquals("add 0", c.ask("add old.sub.j ocm.c2j", "add"));
      assertEquals("sent ocm.c2j 10 0", c.ask("send ocm.c2j 1 10 0", "sent"));
      assertTrue(Recorder.dispatchUntil(q, r, 10));
      List<String> wrong = new ArrayList<>();
      for (int i = 0; i < 10; ++i) {
        ZoxqmMsg m = r.messages.get(i);
        if (Peers.fieldN(m.bytes) != i + 1) wrong.add("n at " + i);
        if (!("old.pub.c " + (i + 1)).equals(Peers.certified(m.envelope)))
          wrong.add("certified fields at " + i + ": " + Peers.certified(m.envelope));
      }
      assertEquals(List.of(), wrong);
      // Nothing was confirmed by the callback's return: the first five now.
      for (int i = 0; i < 5; ++i) confirm(r, r.messages.get(i));
      c.reviewUntil("ocm.c2j", "old.sub.j:5");
      for (int i = 5; i < 10; ++i) confirm(r, r.messages.get(i));
      c.reviewUntil("ocm.c2j", "old.sub.j:10");
    } finally {
      cms.natDestroyListener(sub, r, 0);
      cms.natDestroy(sub, 0);
      queues.natDestroyQueue(q);
    }
    // The destroyed listener's object holds no native state any more.
    assertNull(r._jniptr);
    assertEquals(INVALID_EVENT, Peers.status(() -> cms.natSetExplConfirm(r)));
    assertEquals(INVALID_EVENT, Peers.status(() -> confirm(r, r.messages.get(0))));
  }

  static void confirm(Recorder r, ZoxqmMsg m) throws ZoxqmException {
    cms.natConfirmMsg(r, m.envelope, m.envelope.length, m.sendSubject, m.replySubject);
  }

  /** Subject to messages held, from a review of `pattern`. */
  static Map<String, Long> review(int cm, String pattern) throws ZoxqmException {
    Map<String, Long> held = new TreeMap<>();
    ZoxqmCmTransport.ReviewCallback all = (x, subject, msg, closure) -> {
      held.put(Peers.text(subject), Peers.longField(msg.bytes, "total_msgs"));
      return false;
    };
    cms.natReviewLedger(cm, new ZoxqmCmTransport(), all, Peers.bytes(pattern), null);
    return held;
  }

  @Test
  void aPublisherRestartedFromItsLedgerReviewsWhatIsUnconfirmed(@TempDir Path dir)
      throws Exception {
    String ledger = dir.resolve("old.ledger").toString();
    int pub = cms.natCreate(tport, Peers.bytes("old.ledger"), false, Peers.bytes(ledger), true,
        null);
    // A listener that never comes: everything stays unconfirmed.
    cms.natAddListener(pub, Peers.bytes("nobody.here"), Peers.bytes("oledger.a"));
    cms.natAddListener(pub, Peers.bytes("nobody.here"), Peers.bytes("oledger.b"));
    for (int n = 1; n <= 5; ++n)
      cms.natSend(pub, Peers.messageBytes(n), 0, null, 0, Peers.bytes("oledger.a"), null);
    for (int n = 1; n <= 3; ++n)
      cms.natSend(pub, Peers.messageBytes(n), 0, null, 0, Peers.bytes("oledger.b"), null);
    cms.natDestroyEx(pub, 0);
    int again = cms.natCreate(tport, Peers.bytes("old.ledger"), false, Peers.bytes(ledger), true,
        null);
    try {
      assertEquals(Map.of("oledger.a", 5L, "oledger.b", 3L), review(again, ">"));

      ZoxqmCmTransport cmObject = new ZoxqmCmTransport();
      Object closure = new Object();
      List<String> calls = new ArrayList<>();
      ZoxqmCmTransport.ReviewCallback stopAtOnce = (x, subject, msg, c) -> {
        calls.add(Peers.text(subject) + (x == cmObject) + (c == closure));
        return true;
      };
      cms.natReviewLedger(again, cmObject, stopAtOnce, Peers.bytes(">"), closure);
      assertEquals(1, calls.size(), calls.toString());
      assertTrue(calls.get(0).endsWith("truetrue"), "the object and closure given: " + calls);

      // An exception on the second entry ends the review and reaches the caller.
      AtomicInteger seen = new AtomicInteger();
      ZoxqmCmTransport.ReviewCallback throwing = (x, subject, msg, c) -> {
        if (seen.incrementAndGet() == 2) throw new IllegalStateException("second");
        return false;
      };
      IllegalStateException e = assertThrows(IllegalStateException.class,
          () -> cms.natReviewLedger(again, cmObject, throwing, Peers.bytes(">"), null));
      assertEquals("second", e.getMessage());
      assertEquals(2, seen.get());

      // No subject or no callback: refused before the library.
      assertEquals(INVALID_ARG,
          Peers.status(() -> cms.natReviewLedger(again, cmObject, stopAtOnce, null, null)));
      assertEquals(INVALID_ARG,
          Peers.status(() -> cms.natReviewLedger(again, cmObject, null, Peers.bytes(">"), null)));
    } finally {
      cms.natDestroy(again, 0);
    }
  }

  @Test
  void aKilledPublisherJvmRestartsFromItsLedgerAndCarriesOnItsSequences(@TempDir Path dir)
      throws Exception {
    String ledger = dir.resolve("old.killed.ledger").toString();
    OldPushTest.Program child = new OldPushTest.Program("ledger", daemon, ledger, "old.killed");
    try {
      assertEquals("sent", child.next(120), () -> "child said: " + child.errors);
    } finally {
      child.process.destroyForcibly(); // SIGKILL: nothing of the library's own shutdown runs
      assertTrue(child.process.waitFor(60, TimeUnit.SECONDS));
    }
    assertTrue(Files.size(Path.of(ledger)) > 0);
    int again = cms.natCreate(tport, Peers.bytes("old.killed"), false, Peers.bytes(ledger), true,
        null);
    try {
      // Every message the killed JVM sent is still held, and sending goes on
      // from its last sequence number rather than from 1.
      assertEquals(Map.of("okill.a", 5L, "okill.b", 3L), review(again, ">"));
      byte[] sent = cms.natSend(again, Peers.messageBytes(6), 0, null, 0, Peers.bytes("okill.a"),
          null);
      assertEquals("old.killed 6", Peers.certified(sent));
      assertEquals(Map.of("okill.a", 6L, "okill.b", 3L), review(again, ">"));
    } finally {
      cms.natDestroyEx(again, 0);
    }
  }

  /** The program's next line starting with `prefix`; the lines before it go to `passed`. */
  static String lineOf(OldPushTest.Program p, String prefix, List<String> passed)
      throws Exception {
    while (true) {
      String line = p.next(60);
      if (line == null)
        throw new AssertionError("no '" + prefix + "' from the child; it said " + passed
            + ", on standard error " + p.errors);
      if (line.startsWith(prefix)) return line;
      passed.add(line);
    }
  }

  static List<String> startingWith(String prefix, List<String> lines) {
    return lines.stream().filter(l -> l.startsWith(prefix)).toList();
  }

  static void kill(OldPushTest.Program p) throws InterruptedException {
    p.process.destroyForcibly(); // SIGKILL: nothing of the library's own shutdown runs
    assertTrue(p.process.waitFor(60, TimeUnit.SECONDS));
  }

  @Test
  void aKilledListenerJvmRestartsFromItsLedgerAndCarriesOnWhereItStopped(@TempDir Path dir)
      throws Exception {
    String ledger = dir.resolve("old.sub.ledger").toString();
    try (Probe c = new Probe()) {
      assertEquals("created old.pub.k 0", c.ask("create old.pub.k", "created"));
      // Everything but 11 and 16 confirmed when the listener's JVM is killed.
      List<String> before = new ArrayList<>();
      OldPushTest.Program first =
          new OldPushTest.Program("listen", daemon, ledger, "old.sub.k", "ocm.k", "11", "16");
      try {
        lineOf(first, "listening", before);
        // The first message brings the listener's registration.
        assertEquals("sent ocm.k 1 0", c.ask("send ocm.k 1 1 0", "sent"));
        // The advisory may be printed before the "sent" line the ask read up to.
        assertFalse(Peers.probeSeenOrWaitFor(
                             c.handle, "advisory _QM.INFO.QMCM.REGISTRATION.REQUEST", 60)
                        .isEmpty());
        assertEquals("sent ocm.k 15 0", c.ask("send ocm.k 2 15 0", "sent"));
        lineOf(first, "confirmed 15", before);
        assertEquals("data 16 old.pub.k 16", lineOf(first, "data 16 ", before));
      } finally {
        kill(first);
      }
      assertTrue(Files.size(Path.of(ledger)) > 0);
      // Restarted with the same name and ledger: what it confirmed never
      // comes again, what it did not comes once, in order, and new messages
      // follow.
      List<String> after = new ArrayList<>();
      OldPushTest.Program again =
          new OldPushTest.Program("listen", daemon, ledger, "old.sub.k", "ocm.k");
      try {
        assertEquals("data 16 old.pub.k 16", lineOf(again, "data 16 ", after));
        assertEquals(List.of("data 11 old.pub.k 11"), startingWith("data ", after));
        lineOf(again, "confirmed 16", after);
        assertEquals("sent ocm.k 1 0", c.ask("send ocm.k 17 1 0", "sent"));
        assertEquals("data 17 old.pub.k 17", lineOf(again, "data 17 ", after));
        lineOf(again, "confirmed 17", after);
        assertEquals(List.of("data 11 old.pub.k 11"), startingWith("data ", after));
        assertEquals(List.of(), startingWith("refused", after));
        // Everything is confirmed now: the publisher holds nothing for it.
        c.reviewUntil("ocm.k", "old.sub.k:17");
      } finally {
        kill(again);
      }
    }
  }

  /** This JVM's threads as jstack prints them. */
  static String jstack() throws Exception {
    Process p = new ProcessBuilder(System.getProperty("java.home") + "/bin/jstack",
        String.valueOf(ProcessHandle.current().pid())).redirectErrorStream(true).start();
    String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    assertTrue(p.waitFor(60, TimeUnit.SECONDS));
    assertEquals(0, p.exitValue(), out);
    return out;
  }

  /** A count of /proc/self/status ("Threads", or "VmRSS" in kB). */
  static long procStatus(String key) throws Exception {
    for (String line : Files.readAllLines(Path.of("/proc/self/status"))) {
      if (line.startsWith(key + ":"))
        return Long.parseLong(line.substring(key.length() + 1).trim().split("\\s+")[0]);
    }
    throw new IllegalStateException("no " + key + " in /proc/self/status");
  }

  /** The blocking destroy on a thread of its own: it must return within 30 s. */
  static void destroyExWithin(int cm, String how) throws Exception {
    AtomicReference<Throwable> failed = new AtomicReference<>();
    Thread t = new Thread(() -> {
      try {
        cms.natDestroyEx(cm, 0);
      } catch (Throwable e) {
        failed.set(e);
      }
    });
    t.start();
    t.join(TimeUnit.SECONDS.toMillis(30));
    if (t.isAlive()) throw new AssertionError(how + ": no return in 30 s:\n" + jstack());
    if (failed.get() != null) throw new AssertionError(how + ": the destroy failed", failed.get());
  }

  /** Creates, delivers to and destroys one certified listener on the process transport. */
  static WeakReference<Recorder> oneListener(int q, boolean transportFirst, boolean blocking,
      List<String> wrong) throws Exception {
    String how = (transportFirst ? "transport first" : "listener first")
        + (blocking ? ", blocking destroy" : "");
    int cm = cms.natCreate(10, null, false, null, false, null);
    Recorder r = new Recorder();
    cms.natCreateListener(cm, r, q, Peers.bytes("oorder.x"));
    cms.natSend(cm, Peers.messageBytes(1), 0, null, 0, Peers.bytes("oorder.x"), null);
    if (!Recorder.dispatchUntil(q, r, 1)) wrong.add(how + ": nothing delivered");
    if (transportFirst) {
      if (blocking) {
        destroyExWithin(cm, how);
      } else {
        cms.natDestroy(cm, 0);
      }
      // The listener outlived its transport: acting on it is refused, not a crash.
      int confirm = Peers.status(() -> confirm(r, r.messages.get(0)));
      if (confirm == 0) wrong.add(how + ": confirm after the transport went returned");
      cms.natDestroyListener(cm, r, 0);
    } else {
      cms.natDestroyListener(cm, r, 0);
      if (blocking) {
        destroyExWithin(cm, how);
      } else {
        cms.natDestroy(cm, 0);
      }
    }
    // Destroyed either way: no native state is left behind the object.
    if (r._jniptr != null) wrong.add(how + ": _jniptr kept");
    int after = Peers.status(() -> cms.natSetExplConfirm(r));
    if (after != INVALID_EVENT) wrong.add(how + ": set-explicit-confirm after destroy gave " + after);
    after = Peers.status(() -> cms.natDestroyListener(cm, r, 0));
    if (after != INVALID_EVENT) wrong.add(how + ": a second destroy gave " + after);
    return new WeakReference<>(r);
  }

  @Test
  void destroyingATransportAndItsListenerInEitherOrderFreesTheListener() throws Exception {
    int q = queues.natCreateQueue(0);
    List<String> wrong = new ArrayList<>();
    List<WeakReference<Recorder>> gone = new ArrayList<>();
    long held = -1;
    long threadsBefore = 0;
    long rssBefore = 0;
    long msgsBefore = 0;
    try {
      // A thousand rounds, each blocking destroy within its bound; a
      // quarter of them in a sanitizer's build, where each costs some four
      // times as much and a fault of memory shows in the first rounds.
      int rounds = System.getProperty("zoxqm.test.sanitize") == null ? 1000 : 250;
      for (int round = 0; round < rounds; ++round) {
        if (round == 100) {
          // Warm: pools and the thread caches are as large as they get.
          threadsBefore = procStatus("Threads");
          rssBefore = procStatus("VmRSS");
          msgsBefore = Peers.liveMsgRecords();
        }
        gone.add(oneListener(q, round % 2 == 0, round % 4 >= 2, wrong));
      }
      assertEquals(List.of(), wrong);
      // No thread is left in a destroy.
      String dump = jstack();
      assertFalse(dump.contains("natDestroyEx("), dump);
      // The listener's global reference went with its native state: once
      // nothing of Java holds a listener any more, the collector takes it.
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
      for (;;) {
        System.gc();
        held = gone.stream().filter(w -> w.get() != null).count();
        if (held == 0 || System.nanoTime() > end) break;
        queues.natTimedDispatch(q, 0.01);
      }
    } finally {
      queues.natDestroyQueue(q);
    }
    StringBuilder which = new StringBuilder();
    for (int i = 0; i < gone.size(); ++i)
      if (gone.get(i).get() != null) which.append(' ').append(i);
    assertEquals(0, held, "listeners still held by native references:" + which);
    // Nothing else of the rounds stays behind either: threads, message
    // records and the resident size are as after the warm-up.
    long threads = procStatus("Threads");
    assertTrue(threads <= threadsBefore + 2, "threads " + threadsBefore + " -> " + threads);
    long msgs = Peers.liveMsgRecords() - msgsBefore;
    assertTrue(msgs < 300, "message records left: " + msgs);
    long rss = procStatus("VmRSS");
    assertTrue(rss - rssBefore < 32 * 1024, "resident kB " + rssBefore + " -> " + rss);
  }

  @Test
  void listenerManagementAndTimeLimitsPassTheLibrarysStatuses() throws ZoxqmException {
    int pub = cm("old.admin", false, null);
    try {
      byte[] name = Peers.bytes("some.listener");
      cms.natDisallowListener(pub, name);
      assertEquals(NOT_PERMITTED,
          Peers.status(() -> cms.natAddListener(pub, name, Peers.bytes("ocm.admin"))));
      cms.natAllowListener(pub, name);
      cms.natAddListener(pub, name, Peers.bytes("ocm.admin"));
      cms.natRemoveListener(pub, name, Peers.bytes("ocm.admin"));
      cms.natSetDefTimeLimit(pub, 30);
      assertEquals(30.0, cms.natGetDefTimeLimit(pub));
      assertEquals(INVALID_ARG, Peers.status(() -> cms.natSetDefTimeLimit(pub, -1)));
      // Without a relay agent the library's own status comes through.
      assertEquals(INVALID_ARG, Peers.status(() -> cms.natConnRelayAgent(pub)));
      // A listener subject beyond the 258-byte buffer.
      assertEquals(20, Peers.status(() -> cms.natCreateListener(pub, new Recorder(), 1,
          Peers.bytes("s".repeat(258)))));
    } finally {
      cms.natDestroy(pub, 0);
    }
  }

  @Test
  void theBlockingDestroyReturnsWhicheverThreadRunsTheCompletion() throws Exception {
    // Refused: thrown at once.
    assertEquals(INVALID_ARG, Peers.status(() -> cms.natDestroyEx(424242, 0)));
    // No callback running: the completion runs on this thread first.
    int quiet = cms.natCreate(10, null, false, null, false, null);
    cms.natDestroyEx(quiet, 0);
    assertEquals(INVALID_ARG, Peers.status(() -> cms.natDestroyEx(quiet, 0)));

    // From inside the transport's own callback: no wait for itself.
    int q = queues.natCreateQueue(0);
    int self = cms.natCreate(10, null, false, null, false, null);
    AtomicReference<String> inside = new AtomicReference<>("not called");
    Recorder own = new Recorder() {
      @Override
      public synchronized void invoke(ZoxqmMsg msg) {
        try {
          cms.natDestroyEx(self, 0);
          inside.set("returned");
        } catch (ZoxqmException e) {
          inside.set("status " + e.getStatus());
        }
        super.invoke(msg);
      }
    };
    cms.natCreateListener(self, own, q, Peers.bytes("oself.x"));
    cms.natSend(self, Peers.messageBytes(1), 0, null, 0, Peers.bytes("oself.x"), null);
    assertTrue(Recorder.dispatchUntil(q, own, 1));
    assertEquals("returned", inside.get());
    assertEquals(INVALID_ARG, Peers.status(() -> cms.natDestroyEx(self, 0)));

    // A callback running on another thread: the destroy returns after it.
    int busy = cms.natCreate(10, null, false, null, false, null);
    CountDownLatch entered = new CountDownLatch(1);
    CountDownLatch release = new CountDownLatch(1);
    Recorder slow = new Recorder() {
      @Override
      public void invoke(ZoxqmMsg msg) {
        entered.countDown();
        try {
          release.await();
        } catch (InterruptedException e) {
          Thread.currentThread().interrupt();
        }
        super.invoke(msg);
      }
    };
    cms.natCreateListener(busy, slow, q, Peers.bytes("obusy.x"));
    cms.natSend(busy, Peers.messageBytes(1), 0, null, 0, Peers.bytes("obusy.x"), null);
    Thread dispatcher = new Thread(() -> {
      try {
        Recorder.dispatchUntil(q, slow, 1);
      } catch (ZoxqmException e) {
        throw new IllegalStateException(e);
      }
    });
    dispatcher.start();
    assertTrue(entered.await(60, TimeUnit.SECONDS));
    CountDownLatch destroyed = new CountDownLatch(1);
    Thread destroyer = new Thread(() -> {
      try {
        cms.natDestroyEx(busy, 0);
      } catch (ZoxqmException e) {
        throw new IllegalStateException(e);
      }
      destroyed.countDown();
    });
    destroyer.start();
    // Still inside the callback: the destroy waits (a short look can only
    // miss a fault, never fail a sound build).
    assertFalse(destroyed.await(200, TimeUnit.MILLISECONDS), "returned while a callback ran");
    release.countDown();
    assertTrue(destroyed.await(60, TimeUnit.SECONDS), "destroy did not return after the callback");
    dispatcher.join();
    destroyer.join();
    assertEquals(INVALID_ARG, Peers.status(() -> cms.natDestroyEx(busy, 0)));
    queues.natDestroyQueue(q);
  }
}
