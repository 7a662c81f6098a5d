package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The frame, queues, timers, dispatchers and the push model on the intra-process transport. */
class OldFrameTest {
  static final int PROC = 10;
  static final ZoxqmImplC lib = new ZoxqmImplC();
  static final ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
  static final ZoxqmImplTPortC tports = new ZoxqmImplTPortC();

  @BeforeAll
  static void open() throws ZoxqmException {
    assertEquals(8 << 16 | 4 << 8 | 5, lib.natOpenLib(8, 4, 5));
  }

  @AfterAll
  static void close() throws ZoxqmException {
    lib.natCloseLib();
  }

  static ZoxqmException zoxqm(Throwable t) {
    return assertInstanceOf(ZoxqmException.class, t);
  }

  @Test
  void throwHelpersBuildTheNamedClassWithTheConstructorOfWhatIsGiven() {
    record Row(Runnable call, Class<? extends Throwable> type, String message, int code) {}
    Row[] rows = {
      new Row(() -> Peers.throwCode("com/zoxco/zoxqm/ZoxqmException", "both", 7, true),
          ZoxqmException.class, "both", 7),
      new Row(() -> Peers.throwCode("java/lang/IllegalStateException", "text", 0, false),
          IllegalStateException.class, "text", -1),
      new Row(() -> Peers.throwCode("java/lang/IllegalStateException", null, 0, false),
          IllegalStateException.class, null, -1),
      new Row(() -> Peers.throwStatus(19, null), OutOfMemoryError.class, "Out of memory", -1),
      new Row(() -> Peers.throwStatus(19, "no room"), OutOfMemoryError.class, "no room", -1),
      new Row(() -> Peers.throwStatus(20, null), ZoxqmException.class, null, 20),
      new Row(() -> Peers.throwStatus(3, "bad"), ZoxqmException.class, "bad", 3),
      new Row(() -> Peers.throwMemory(null), OutOfMemoryError.class, "Out of memory", -1),
      new Row(() -> Peers.throwMemory("JNI failure: x"), OutOfMemoryError.class, "JNI failure: x", -1),
      new Row(() -> Peers.throwErrorEx("first", "second"), RuntimeException.class,
          "first second", -1),
      new Row(() -> Peers.throwErrorEx("first", null), RuntimeException.class, "first ", -1),
      new Row(() -> Peers.throwErrorEx("a".repeat(300), "b".repeat(300)), RuntimeException.class,
          "a".repeat(300) + " " + "b".repeat(300), -1),
      new Row(() -> Peers.throwErrorEx("a".repeat(600), "b".repeat(600)), RuntimeException.class,
          "a".repeat(600), -1),
    };
    for (Row row : rows) {
      Throwable t = assertThrows(Throwable.class, row.call::run);
      assertEquals(row.type, t.getClass());
      if (row.code >= 0) {
        ZoxqmException z = zoxqm(t);
        assertEquals(row.code, z.getStatus());
        if (row.message == null) assertFalse(z.getMessage().isEmpty(), "status text");
      }
      if (row.message != null || row.code < 0) assertEquals(row.message, t.getMessage());
    }
  }

  @Test
  void thePlainLibraryHasNoCredentialNatives() {
    // Only the secure form (libzoxqmjsd64) links the secure link library.
    assertThrows(UnsatisfiedLinkError.class,
        () -> ZoxqmSdContext.natSetUserNameWithPassword(Peers.bytes("u"), Peers.bytes("p")));
  }

  @Test
  void pointersRoundTripThroughJniptrAndBadArraysAreRefused() throws ZoxqmException {
    ZoxqmEvent e = new ZoxqmEvent();
    Peers.setPtr(e, 0x1122334455667788L);
    assertEquals(8, e._jniptr.length);
    assertEquals(0x1122334455667788L, Peers.getPtr(e));
    e._jniptr = null;
    assertEquals(0, Peers.getPtr(e));
    record Bad(int length, String message) {}
    for (Bad bad : new Bad[] {
          new Bad(0, "JNI failure: can not retrieve length of byte array for handle "),
          new Bad(7, "Wrong length of byte array for jniptr "),
          new Bad(9, "Wrong length of byte array for jniptr ")}) {
      e._jniptr = new byte[bad.length];
      RuntimeException r = assertThrows(RuntimeException.class, () -> lib.natResetInterval(e, 1));
      assertEquals(bad.message, r.getMessage(), "length " + bad.length);
    }
    // No native state at all: the object's event is invalid.
    e._jniptr = null;
    assertEquals(60, zoxqm(assertThrows(Throwable.class, () -> lib.natResetInterval(e, 1))).getStatus());
    assertEquals(60, zoxqm(assertThrows(Throwable.class, () -> lib.natDestroyTimer(e))).getStatus());
    assertEquals(60, zoxqm(assertThrows(Throwable.class,
        () -> tports.natDestroyListener(PROC, e, 0))).getStatus());
  }

  @Test
  void versionChecksNameBothSidesAndAFailedOneOpensNothing() throws ZoxqmException {
    record Row(int major, int minor, String client, String message) {}
    Row[] rows = {
      new Row(8, 4, "8.4.5", null),
      new Row(8, 4, "8.9.0", null),
      new Row(8, 4, "garbage", null),
      new Row(8, 3, "8.4.5",
          "Version mismatch: zoxqmj shared library version 8.4 does not match version of .JAR file 8.3"),
      new Row(9, 4, "8.4.5",
          "Version mismatch: zoxqmj shared library version 8.4 does not match version of .JAR file 9.4"),
      new Row(8, 4, "8.3.x",
          "Version mismatch: libzoxqm version 8.3 does not match version of zoxqmj shared library 8.4"),
      new Row(8, 4, "7.9.9",
          "Version mismatch: libzoxqm version 7.9 does not match version of zoxqmj shared library 8.4"),
    };
    for (Row row : rows) {
      if (row.message == null) {
        assertTrue(Peers.checkVersions(row.major, row.minor, row.client));
        continue;
      }
      ZoxqmException z = zoxqm(assertThrows(Throwable.class,
          () -> Peers.checkVersions(row.major, row.minor, row.client)));
      assertEquals(22, z.getStatus());
      assertEquals(row.message, z.getMessage());
    }
    // Through the native: the JAR's version is refused before anything opens.
    ZoxqmException z = zoxqm(assertThrows(Throwable.class, () -> lib.natOpenLib(8, 3, 5)));
    assertEquals(22, z.getStatus());
    assertEquals(8 << 16 | 4 << 8 | 5, lib.natOpenLib(8, 4, 5));
    lib.natCloseLib();
  }

  @Test
  void defaultQueueAndProcessTransportAreNeverMadeOrDestroyed() throws ZoxqmException {
    assertEquals(1, queues.natCreateQueue(1));
    queues.natDestroyQueue(1);
    assertEquals(PROC, tports.natCreate(null, null, null, Peers.bytes("proc")));
    tports.natDestroy(PROC);
    assertThrows(OutOfMemoryError.class, () -> tports.natCreate(null, null, null, null));
    int q = queues.natCreateQueue(0);
    assertFalse(queues.natTimedDispatch(q, 0.01), "an empty queue times out without exception");
    queues.natSetName(q, Peers.bytes(""));
    queues.natSetPriority(q, 3);
    assertEquals(3, queues.natGetPriority(q));
    assertEquals(0, queues.natGetCount(q));
    queues.natDestroyQueue(q);
    assertTrue(zoxqm(assertThrows(Throwable.class, () -> queues.natGetCount(q))).getStatus() != 0);
    ZoxqmImplQGroupC groups = new ZoxqmImplQGroupC();
    int g = groups.natCreate();
    assertFalse(groups.natTimedDispatch(g, 0.01));
    groups.natDestroy(g);
  }

  @Test
  void timersCallInvokeWithNullUntilDestroyedAndTheObjectLetsGo() throws ZoxqmException {
    int q = queues.natCreateQueue(0);
    Recorder timer = new Recorder();
    lib.natCreateTimer(timer, q, 0.01);
    assertNotNull(timer._jniptr);
    assertTrue(Recorder.dispatchUntil(q, timer, 3));
    assertTrue(timer.messages.isEmpty());
    lib.natResetInterval(timer, 0.02);
    lib.natDestroyTimer(timer);
    assertNull(timer._jniptr, "no address of data the library frees");
    assertEquals(60, zoxqm(assertThrows(Throwable.class, () -> lib.natResetInterval(timer, 1)))
        .getStatus());
    assertEquals(60, zoxqm(assertThrows(Throwable.class, () -> lib.natDestroyTimer(timer)))
        .getStatus());
    // A create that fails leaves no address behind either.
    Recorder bad = new Recorder();
    assertThrows(ZoxqmException.class, () -> lib.natCreateTimer(bad, 987654, 1));
    assertNull(bad._jniptr);
    queues.natDestroyQueue(q);
  }

  @Test
  void cPublishesOnProcAndJavaReceivesTheFourArrays() throws ZoxqmException {
    int q = queues.natCreateQueue(0);
    Recorder r = new Recorder();
    tports.natCreateListener(PROC, r, q, Peers.bytes("proc.c2j"));
    assertEquals(0, Peers.publish(PROC, "proc.c2j", 1, 5));
    assertTrue(Recorder.dispatchUntil(q, r, 5));
    for (int i = 0; i < 5; i++) {
      ZoxqmMsg m = r.messages.get(i);
      assertEquals(i + 1, Peers.fieldN(m.bytes));
      assertEquals("proc.c2j", Peers.text(m.sendSubject));
      assertNull(m.replySubject);
      assertNotNull(m.envelope);
      for (String own : Peers.fieldNames(m.envelope).split(" ")) {
        assertFalse(Arrays.asList("data", "sub", "mtype", "return").contains(own), own);
      }
    }
    tports.natDestroyListener(PROC, r, 0);
    assertNull(r._jniptr);
    queues.natDestroyQueue(q);
  }

  @Test
  void javaPublishesOnProcAndACListenerReceives() throws ZoxqmException {
    int q = queues.natCreateQueue(0);
    int d = Peers.startDispatcher(q);
    assertEquals(0, Peers.listen(PROC, q, "proc.j2c"));
    for (int n = 1; n <= 10; n++) {
      tports.natSend(PROC, Peers.messageBytes(n), 0, Peers.bytes("proc.j2c"), Peers.bytes("r.x"));
    }
    long[] sum = new long[1];
    long deadline = System.nanoTime() + 30_000_000_000L;
    while (Peers.received("proc.j2c", sum) < 10 && System.nanoTime() < deadline) Thread.onSpinWait();
    assertEquals(10, Peers.received("proc.j2c", sum));
    assertEquals(55, sum[0]);
    assertEquals(0, Peers.stopDispatcher(d));
    queues.natDestroyQueue(q);
  }

  @Test
  void badMessageBytesAndSubjectsAreRefusedBeforeTheLibrary() {
    byte[] good = Peers.messageBytes(1);
    byte[] lying = good.clone();
    lying[3] = (byte) (lying[3] + 16);
    record Row(String name, byte[] bytes, String subject, int status) {}
    Row[] rows = {
      new Row("cut short", Arrays.copyOf(good, 4), "s.x", 3),
      new Row("cut before its end", Arrays.copyOf(good, good.length - 1), "s.x", 3),
      new Row("header claims more", lying, "s.x", 3),
      new Row("subject of 258", good, "a".repeat(258), 20),
      new Row("empty subject", good, "", 20),
    };
    for (Row row : rows) {
      ZoxqmException z = zoxqm(assertThrows(Throwable.class,
          () -> tports.natSend(PROC, row.bytes, 0, Peers.bytes(row.subject), null)));
      assertEquals(row.status, z.getStatus(), row.name);
    }
    Recorder r = new Recorder();
    assertEquals(20, zoxqm(assertThrows(Throwable.class,
        () -> tports.natCreateListener(PROC, r, 1, Peers.bytes("a".repeat(300))))).getStatus());
    assertNull(r._jniptr);
  }

  @Test
  void envelopeFieldsCrossBothWaysWithoutTheLibrarysOwn() throws ZoxqmException {
    byte[] fields = Peers.messageBytes(5);
    byte[] back = Peers.envelopeRoundTrip(fields, Peers.messageBytes(1), Peers.bytes("e.x"),
        Peers.bytes("e.reply"));
    assertEquals("n text", Peers.fieldNames(back));
    assertEquals(5, Peers.fieldN(back));
    // No message bytes: an empty message with the envelope alone.
    assertEquals("n text", Peers.fieldNames(Peers.envelopeRoundTrip(fields, null, null, null)));
    byte[] lying = fields.clone();
    lying[3] = (byte) (lying[3] + 8);
    for (byte[] bad : new byte[][] {Arrays.copyOf(fields, 6), Arrays.copyOf(fields, fields.length - 1), lying}) {
      assertEquals(3, zoxqm(assertThrows(Throwable.class,
          () -> Peers.envelopeRoundTrip(bad, null, null, null))).getStatus());
    }
    // Subjects: over 257 bytes never reach the library; up to 257 the
    // library's own limit (200 bytes of wire form) holds.
    byte[] good = Peers.messageBytes(1);
    String seg = "a".repeat(63) + ".";
    record Row(String send, String reply, int status) {}
    Row[] rows = {
      new Row("a".repeat(258), null, 20),
      new Row(null, "a".repeat(258), 20),
      new Row(seg.repeat(4) + "z", null, 20),
      new Row(seg.repeat(2) + "z", seg.repeat(2) + "z", 0),
    };
    for (Row row : rows) {
      if (row.status == 0) {
        assertEquals("", Peers.fieldNames(Peers.envelopeRoundTrip(null, good,
            Peers.bytes(row.send), Peers.bytes(row.reply))));
        continue;
      }
      assertEquals(row.status, zoxqm(assertThrows(Throwable.class, () -> Peers.envelopeRoundTrip(
          null, good, Peers.bytes(row.send), Peers.bytes(row.reply)))).getStatus());
    }
  }

  @Test
  void frameWithoutInitialisationHasNoEnvironment() {
    assertFalse(Peers.envBeforeInit());
  }

  @Test
  void listenerDestroyedWhileALibraryThreadCallsIt() throws Exception {
    int q = queues.natCreateQueue(0);
    int d = Peers.startDispatcher(q);
    Recorder r = new Recorder();
    tports.natCreateListener(PROC, r, q, Peers.bytes("proc.destroy"));
    assertEquals(0, Peers.publish(PROC, "proc.destroy", 0, 20_000));
    synchronized (r) {
      while (r.count() < 100) r.wait(30_000);
    }
    tports.natDestroyListener(PROC, r, 0);
    assertNull(r._jniptr);
    assertEquals(60, zoxqm(assertThrows(Throwable.class,
        () -> tports.natDestroyListener(PROC, r, 0))).getStatus());
    assertEquals(0, Peers.stopDispatcher(d));
    int after = r.count();
    assertTrue(after <= 20_000);
    queues.natDestroyQueue(q);
  }

  @Test
  void signalledDispatcherThreadReturnsFromItsWait() throws Exception {
    int q = queues.natCreateQueue(0);
    ZoxqmDispatcher disp = new ZoxqmDispatcher();
    Throwable[] failure = new Throwable[1];
    Object ready = new Object();
    boolean[] started = new boolean[1];
    Thread t = new Thread(() -> {
      try {
        lib.natCreateDisp(disp, q, 0);
        synchronized (ready) {
          started[0] = true;
          ready.notifyAll();
        }
        queues.natDispatch(q);
      } catch (ZoxqmException e) {
        // The woken wait may report its end: it still returned.
      } catch (Throwable e) {
        failure[0] = e;
      }
    });
    t.start();
    synchronized (ready) {
      while (!started[0]) ready.wait();
    }
    // The signal may come before the thread waits: it then does not wait.
    while (t.isAlive()) {
      lib.natSignalDisp(disp);
      t.join(100);
    }
    assertNull(failure[0]);
    assertNotNull(disp._jniptr);
    lib.natDestroyDisp(disp);
    assertNull(disp._jniptr);
    queues.natDestroyQueue(q);
  }
}
