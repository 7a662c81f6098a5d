package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import org.junit.jupiter.api.Test;

/**
 * A Java program on one host and C programs on another, each host with a
 * qmd of its own: run inside a namespace host by the driver
 * java_hosts_netns_itest, which names the daemons, the network and the
 * other host in zoxqm.test.* properties.
 */
class HostsTest {
  private static final double WAIT = TransportKit.WAIT;
  private static final int COUNT = 300;

  private int transport;
  private int queue;

  @Test
  void messagesCrossBothWaysAndACServerOnTheOtherHostAnswers() throws Exception {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
    String service = Peer.property("service");
    String group = ";" + Peer.property("group");
    transport = TransportKit.create(service, Peer.property("address") + group, Peer.daemon());
    queue = ZoxqmQueue.zoxqmQueue_Create();
    String[] there = {service, Peer.property("peer_address") + group, Peer.property("peer_daemon")};

    // Request/reply first: asked again until the first answer, it also
    // shows that the two daemons found each other.
    try (Peer server = Peer.onPeerHost("qm_probe", there)) {
      server.waitFor("ready");
      server.send("serve svc.hosts");
      server.waitFor("serving svc.hosts");
      long reply = 0;
      for (int n = 1; reply == 0 && n <= 60; ++n) {
        long request = Msgs.numbered("svc.hosts", n);
        reply = ZoxqmTransport.zoxqmTransport_SendRequest(transport, request, 1.0, null);
        Msgs.destroy(request);
        if (reply != 0) assertEquals(n, Msgs.n(reply));
      }
      assertNotEquals(0, reply, "no answer from the other host in 60 requests");
      Msgs.destroy(reply);
      // Once the path stands, one more is answered at once.
      long request = Msgs.numbered("svc.hosts", 99);
      reply = ZoxqmTransport.zoxqmTransport_SendRequest(transport, request, WAIT, null);
      Msgs.destroy(request);
      assertNotEquals(0, reply);
      assertEquals(99, Msgs.n(reply));
      Msgs.destroy(reply);
    }

    // Every field type intact and in order, both ways.
    TransportKit.everyFieldTypeBothWays(transport, queue, "hosts", COUNT,
        (mode, subject, count) -> Peer.onPeerHost("typed_msg_peer", there[0], there[1], there[2],
            mode, subject, "" + count));

    ZoxqmQueue.zoxqmQueue_Destroy(queue);
    ZoxqmTransport.zoxqmTransport_Destroy(transport);
    assertEquals(0, Zoxqm.zoxqm_Close());
  }
}
