package com.zoxco.zoxqm;

import java.util.HashSet;
import java.util.Set;

/**
 * A certified listener with a ledger in a JVM of its own, killed by the
 * test; it asks for old messages:
 *
 *   CmLedgerListener <ledger file> <name> <subject> [<n> ...]
 *
 * Says "listening" once its subscription is in force at the daemon, then
 * "data <n> <sequence>" for each message delivered and, once it confirmed
 * it, "confirmed <n>"; the numbers given are left unconfirmed.
 */
public final class CmLedgerListener {
  private CmLedgerListener() {}

  private static synchronized void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  public static void main(String[] args) {
    Natives.load();
    if (Zoxqm.zoxqm_Open() != 0) throw new IllegalStateException("open failed");
    Set<Long> unconfirmed = new HashSet<>();
    for (int i = 3; i < args.length; ++i) unconfirmed.add(Long.parseLong(args[i]));
    int transport = Cm.daemonTransport();
    int queue = ZoxqmQueue.zoxqmQueue_Create();
    int cm = Cm.create(transport, args[1], true, args[0]);
    new ZoxqmCmListener((l, m) -> {
      long n = ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "n", (short) 0, null);
      long sequence = ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null);
      say("data " + n + " " + sequence);
      // One left unconfirmed is kept as it is: the process is killed with it.
      if (unconfirmed.contains(n)) return;
      try {
        // One that came before the registration is not certified: nothing to confirm.
        if (sequence != 0) ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), m, null);
        say("confirmed " + n);
      } catch (ZoxqmException e) {
        say("refused " + n + " " + e.getStatus());
      } finally {
        Msgs.destroy(m);
      }
    }).listen(queue, cm, args[2]);
    TransportKit.sync(transport, queue);
    say("listening");
    while (true) ZoxqmQueue.dispatch(queue, 1.0);
  }
}
