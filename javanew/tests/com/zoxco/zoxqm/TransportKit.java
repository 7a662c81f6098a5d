package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.BooleanSupplier;

/** What the tests through a daemon share: transports, dispatching, subscriptions in force. */
final class TransportKit {
  static final double WAIT = 60.0;

  private TransportKit() {}

  /** A daemon transport; a null parameter is the library's default. */
  static int create(String service, String network, String daemon) {
    byte[] s = service == null ? null : bytes(service);
    byte[] n = network == null ? null : bytes(network);
    byte[] d = daemon == null ? null : bytes(daemon);
    return ZoxqmQmdTransport.zoxqmTransport_Create(s, s == null ? 0 : s.length, n,
        n == null ? 0 : n.length, d, d == null ? 0 : d.length);
  }

  /** Dispatches the queue until `done`; fails when a dispatch waits 60 s for nothing. */
  static void dispatchUntil(int queue, BooleanSupplier done) {
    while (!done.getAsBoolean()) assertTrue(ZoxqmQueue.dispatch(queue, WAIT), "dispatch timed out");
  }

  /** Returns once the daemon has every subscription the transport made before. */
  static void sync(int transport, int queue) {
    byte[] inbox = new byte[255];
    int length = ZoxqmTransport.zoxqmTransport_CreateInbox(transport, inbox);
    String name = Natives.text(Arrays.copyOf(inbox, length));
    AtomicBoolean back = new AtomicBoolean();
    ZoxqmListener l = new ZoxqmListener((x, m) -> {
      back.set(true);
      Msgs.destroy(m);
    }).listen(queue, transport, name);
    Msgs.send(transport, Msgs.numbered(name, 0));
    dispatchUntil(queue, back::get);
    l.destroy();
  }

  /** Starts typed_msg_peer with its mode arguments after its transport parameters. */
  interface TypedPeer {
    Peer start(String mode, String subject, int count) throws IOException;
  }

  /**
   * The message of every field type, `count` times each way between Java
   * and typed_msg_peer, on `<subject>.j2c` and `<subject>.c2j`: each
   * arrives intact and in order.
   */
  static void everyFieldTypeBothWays(int transport, int queue, String subject, int count,
      TypedPeer peer) throws Exception {
    String j2c = subject + ".j2c";
    try (Peer c = peer.start("recv", j2c, count)) {
      c.waitFor("ready");
      for (int n = 1; n <= count; ++n) Msgs.send(transport, Msgs.fixture(j2c, n));
      assertEquals("received " + count + " 0 0", c.waitFor("received"));
      assertEquals(0, c.exitCode());
    }
    List<String> problems = new ArrayList<>();
    AtomicInteger received = new AtomicInteger();
    ZoxqmListener l = new ZoxqmListener((x, m) -> {
      int n = received.incrementAndGet();
      String diff = CReference.checkAllTypes(m);
      if (diff != null || Msgs.n(m) != n) problems.add(n + ": " + diff + ", n " + Msgs.n(m));
      Msgs.destroy(m);
    }).listen(queue, transport, subject + ".c2j");
    sync(transport, queue);
    try (Peer c = peer.start("send", subject + ".c2j", count)) {
      dispatchUntil(queue, () -> received.get() == count);
      assertEquals("sent " + count + " 0", c.waitFor("sent"));
      assertEquals(0, c.exitCode());
    }
    assertEquals(List.of(), problems);
    l.destroy();
  }
}
