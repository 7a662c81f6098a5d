package com.zoxco.zoxqm;

/**
 * A certified publisher in a JVM of its own, killed by the test: sends
 * messages held for a listener that never confirms, keeping them in its
 * ledger, says "sent" and waits to be killed.
 *
 *   CmLedgerPublisher <daemon> <ledger file> <name>
 */
public final class CmLedgerPublisher {
  private CmLedgerPublisher() {}

  public static void main(String[] args) throws Exception {
    System.setProperty("zoxqm.test.daemon", args[0]);
    Natives.load();
    if (Zoxqm.zoxqm_Open() != 0) throw new IllegalStateException("open failed");
    int transport = Cm.daemonTransport();
    int cm = Cm.create(transport, args[2], args[1]);
    Cm.addListener(cm, "absent.listener", "ledger.a");
    Cm.addListener(cm, "absent.listener", "ledger.b");
    for (int n = 1; n <= 5; ++n) Cm.send(cm, "ledger.a", n);
    for (int n = 1; n <= 3; ++n) Cm.send(cm, "ledger.b", n);
    ZoxqmCmTransport.zoxqmcmTransport_SyncLedger(cm);
    System.out.println("sent");
    System.out.flush();
    Thread.sleep(Long.MAX_VALUE);
  }
}
