package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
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
}
