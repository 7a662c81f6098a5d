package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.BooleanSupplier;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** A Java program and C programs of the build, through a real qmd. */
class QmdTransportTest {
  private static final int INVALID_ARG = 3;
  private static final int TIMEOUT = 50;
  private static final double WAIT = 60.0;

  private static int transport;
  private int queue;

  @BeforeAll
  static void connect() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
    transport = create(null, null, Peer.daemon());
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
  void dropQueue() {
    ZoxqmQueue.zoxqmQueue_Destroy(queue);
  }

  private static int create(String service, String network, String daemon) {
    return TransportKit.create(service, network, daemon);
  }

  private void dispatchUntil(BooleanSupplier done) {
    TransportKit.dispatchUntil(queue, done);
  }

  /** Returns once the daemon has every subscription this transport made before. */
  private void sync() {
    TransportKit.sync(transport, queue);
  }

  private static String text(long h) {
    byte[] name = bytes("text");
    long at = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(h, name, name.length, (short) 0, null);
    byte[] out = new byte[64];
    ZoxqmMsg.zoxqmMsg_GetString(h, Natives.index(at), out, null);
    int end = 0;
    while (end < out.length && out[end] != 0) ++end;
    return Natives.text(Arrays.copyOf(out, end));
  }

  @Test
  void theExamplesSendToAJavaListenerAndListenToAJavaSender() throws Exception {
    List<String> got = new ArrayList<>();
    ZoxqmListener l = new ZoxqmListener((x, m) -> {
      got.add(Msgs.n(m) + " " + text(m));
      Msgs.destroy(m);
    }).listen(queue, transport, "demo.>");
    AtomicInteger ticks = new AtomicInteger();
    ZoxqmTimer t = new ZoxqmTimer(x -> ticks.incrementAndGet()).start(queue, 0.01);
    sync();
    try (Peer sender = new Peer("qm_sender", "", "", Peer.daemon(), "demo.fromc", "10")) {
      dispatchUntil(() -> got.size() == 10 && ticks.get() > 0);
      assertEquals(0, sender.exitCode());
    }
    for (int n = 1; n <= 10; ++n) assertEquals(n + " message " + n, got.get(n - 1));
    t.destroy();
    l.destroy();

    try (Peer listener = new Peer("qm_listener", "", "", Peer.daemon(), "demo.fromjava", "10")) {
      listener.waitFor("ready");
      byte[] textName = bytes("text");
      for (int n = 1; n <= 10; ++n) {
        long m = Msgs.numbered("demo.fromjava", n);
        byte[] v = bytes("message " + n);
        ZoxqmMsg.zoxqmMsg_AddString(m, textName, textName.length, v, v.length, (short) 0, null);
        Msgs.send(transport, m);
      }
      for (int n = 1; n <= 10; ++n) {
        String line = listener.waitFor(n + " ");
        assertTrue(line.startsWith(n + " demo.fromjava ") && line.contains("message " + n), line);
      }
      assertEquals(0, listener.exitCode());
    }
  }

  @Test
  void everyFieldTypeCrossesBothWaysInOrder() throws Exception {
    TransportKit.everyFieldTypeBothWays(transport, queue, "typed", 1000, (mode, subject, count) ->
        new Peer("typed_msg_peer", "-", "-", Peer.daemon(), mode, subject, "" + count));
  }

  @Test
  void requestsToACServerAreAnsweredAndUnansweredOnesReturnZero() throws Exception {
    try (Peer server = new Peer("qm_probe", "", "", Peer.daemon())) {
      server.waitFor("ready");
      server.send("serve svc.c");
      server.waitFor("serving svc.c");
      for (double timeout : new double[] {WAIT, -1}) {
        long reply = ZoxqmTransport.zoxqmTransport_SendRequest(transport, Msgs.numbered("svc.c", 42), timeout, null);
        assertNotEquals(0, reply, "timeout " + timeout);
        assertEquals(42, Msgs.n(reply));
        Msgs.destroy(reply);
      }
    }
    // Nobody answers: 0 and no exception, at once for 0.
    for (double timeout : new double[] {0, 0.05}) {
      long request = Msgs.numbered("svc.nobody", 1);
      assertEquals(0, ZoxqmTransport.zoxqmTransport_SendRequest(transport, request, timeout, null));
      Msgs.destroy(request);
    }
  }

  @Test
  void aJavaServerAnswersACRequester() throws Exception {
    ZoxqmListener server = new ZoxqmListener((x, m) -> {
      long reply = Msgs.numbered("unused", (int) Msgs.n(m));
      ZoxqmTransport.zoxqmTransport_SendReply(transport, reply, m, null, null);
      Msgs.destroy(reply);
      Msgs.destroy(m);
    }).listen(queue, transport, "svc.java");
    sync();
    AtomicBoolean stop = new AtomicBoolean();
    AtomicReference<Throwable> failed = new AtomicReference<>();
    Thread dispatcher = new Thread(() -> {
      try {
        while (!stop.get()) ZoxqmQueue.dispatch(queue, 0.05);
      } catch (Throwable e) {
        failed.set(e);
      }
    });
    dispatcher.start();
    try (Peer requester = new Peer("qm_probe", "", "", Peer.daemon())) {
      requester.waitFor("ready");
      requester.send("request svc.java 20 30");
      assertEquals("replied 20 0", requester.waitFor("replied"));
    } finally {
      stop.set(true);
      dispatcher.join();
    }
    assertEquals(null, failed.get());
    server.destroy();
  }

  @Test
  void virtualCircuitsConnectBetweenJavaAndC() throws Exception {
    try (Peer peer = new Peer("vc_peer", "", "", Peer.daemon())) {
      peer.waitFor("ready");
      // Java accepts, C connects.
      byte[] subject = new byte[255];
      long packed = ZoxqmVcTransport.zoxqmTransport_CreateAcceptVc(transport, subject);
      int vc = (int) (packed >>> 32);
      int length = (int) (packed & 0xFFFFFFFFL);
      assertNotEquals(0, vc);
      assertTrue(length > 0 && length < 255);
      assertEquals(0, subject[length], "no NUL written, the array was zeroed");
      String connect = Natives.text(Arrays.copyOf(subject, length));
      peer.send("connect " + connect);
      assertEquals("connecting 0", peer.waitFor("connecting"));
      ZoxqmVcTransport.zoxqmTransport_WaitForVcConnection(vc, WAIT);
      // Messages cross: requests from Java answered by C over the circuit,
      // a stream from C counted by Java.
      peer.send("serve");
      peer.waitFor("serving");
      long reply = ZoxqmTransport.zoxqmTransport_SendRequest(vc, Msgs.numbered("svc.echo", 7), WAIT, null);
      assertNotEquals(0, reply);
      Msgs.destroy(reply);
      AtomicInteger got = new AtomicInteger();
      ZoxqmListener l = new ZoxqmListener((x, m) -> {
        if (Msgs.subject(m).startsWith("vc.s0.")) got.incrementAndGet();
        Msgs.destroy(m);
      }).listen(queue, vc, "vc.>");
      peer.send("send 0 1 100 16");
      assertEquals("sent 100 0", peer.waitFor("sent"));
      dispatchUntil(() -> got.get() == 100);
      l.destroy();
      ZoxqmTransport.zoxqmTransport_Destroy(vc);
      peer.send("destroy");
      peer.waitFor("destroyed");

      // C accepts, Java connects.
      peer.send("accept");
      String theirs = peer.waitFor("subject ").substring(8);
      byte[] s = bytes(theirs);
      int mine = ZoxqmVcTransport.zoxqmTransport_CreateConnectVc(transport, s, s.length);
      ZoxqmVcTransport.zoxqmTransport_WaitForVcConnection(mine, WAIT);
      peer.send("wait 30");
      assertEquals("waited 0", peer.waitFor("waited"));
      ZoxqmTransport.zoxqmTransport_Destroy(mine);
    }
    // Nobody connects: the wait times out with its status.
    long packed = ZoxqmVcTransport.zoxqmTransport_CreateAcceptVc(transport, new byte[255]);
    int lonely = (int) (packed >>> 32);
    assertEquals(TIMEOUT, statusOf(() -> ZoxqmVcTransport.zoxqmTransport_WaitForVcConnection(lonely, 0.05)));
    ZoxqmTransport.zoxqmTransport_Destroy(lonely);
    // A connect subject array too short for the subject: the VM's bounds
    // exception, and no circuit is left behind.
    try {
      ZoxqmVcTransport.zoxqmTransport_CreateAcceptVc(transport, new byte[4]);
      throw new AssertionError("no bounds exception");
    } catch (ArrayIndexOutOfBoundsException expected) {
      // as the VM throws it
    }
  }

  @Test
  void transportParametersAreCheckedAndPassedAsGiven() {
    // No daemon where one is named: the library's status.
    int status = statusOf(() -> create(null, null, "tcp:127.0.0.1:1"));
    assertNotEquals(0, status);
    byte[] d = bytes(Peer.daemon());
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmQmdTransport.zoxqmTransport_Create(null, 0, null, 0, d, d.length + 1)));
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmQmdTransport.zoxqmTransport_Create(d, -1, null, 0, d, d.length)));
    // Descriptions of any length are copied whole; one past the array is refused.
    byte[] big = new byte[64 * 1024];
    Arrays.fill(big, (byte) 'd');
    int t = create("", null, Peer.daemon());
    ZoxqmTransport.zoxqmTransport_SetDescription(t, big, big.length);
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmTransport.zoxqmTransport_SetDescription(t, big, big.length + 1)));
    ZoxqmQmdTransport.zoxqmTransport_SetBatchMode(t, ZoxqmQmdTransport.TIMER_BATCH);
    assertNotEquals(0, statusOf(() -> ZoxqmQmdTransport.zoxqmTransport_SetBatchMode(t, 7)));
    ZoxqmTransport.zoxqmTransport_RequestReliability(t, 5);
    assertEquals(117, statusOf(() -> ZoxqmTransport.zoxqmTransport_SetBatchSize(t, 1000)));
    ZoxqmTransport.zoxqmTransport_Destroy(t);
    ZoxqmTransport.zoxqmTransport_Destroy(t);
    assertNotEquals(0, statusOf(() -> Msgs.send(t, Msgs.numbered("a.b", 1))));
  }
}
