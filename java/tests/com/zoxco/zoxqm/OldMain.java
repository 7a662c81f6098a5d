package com.zoxco.zoxqm;

/**
 * Programs of the older classes run in a JVM of their own by OldPushTest.
 *
 * <p>{@code throw <count>}: a listener on the intra-process transport whose invoke throws on
 * every call; a C client publishes count messages; prints "calls N" and returns.
 *
 * <p>{@code exit <port> <count>}: a listener on qmd dispatched by a library thread; prints
 * "listening", then "returned" once count messages came, and main returns without closing.
 *
 * <p>{@code ledger <daemon> <ledger file> <name>}: a certified publisher with a ledger (OldCmTest
 * kills its JVM): five messages on "okill.a" and three on "okill.b" held for a listener that
 * never comes, the ledger synced; prints "sent" and waits to be killed.
 */
public final class OldMain {
  private OldMain() {}

  static final class Thrower extends ZoxqmEvent {
    int calls;

    @Override
    public void invoke(ZoxqmMsg msg) {
      calls++;
      throw new IllegalStateException("thrown by invoke " + Peers.fieldN(msg.bytes));
    }
  }

  static final class Counter extends ZoxqmEvent {
    int calls;

    @Override
    public synchronized void invoke(ZoxqmMsg msg) {
      calls++;
      notifyAll();
    }
  }

  public static void main(String[] args) throws Exception {
    ZoxqmImplC lib = new ZoxqmImplC();
    ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
    ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
    lib.natOpenLib(8, 4, 5);
    int q = queues.natCreateQueue(0);
    if (args[0].equals("throw")) {
      int total = Integer.parseInt(args[1]);
      Thrower t = new Thrower();
      tports.natCreateListener(10, t, q, Peers.bytes("proc.throw"));
      Peers.publish(10, "proc.throw", 0, total);
      while (queues.natTimedDispatch(q, 1.0)) {}
      System.out.println("calls " + t.calls);
      return;
    }
    if (args[0].equals("ledger")) {
      int tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"),
          Peers.bytes(args[1]), Peers.bytes(""));
      ZoxqmImplCmTPortC cms = new ZoxqmImplCmTPortC();
      int cm = cms.natCreate(tport, Peers.bytes(args[3]), false, Peers.bytes(args[2]), true, null);
      cms.natAddListener(cm, Peers.bytes("nobody.here"), Peers.bytes("okill.a"));
      cms.natAddListener(cm, Peers.bytes("nobody.here"), Peers.bytes("okill.b"));
      for (int n = 1; n <= 5; ++n)
        cms.natSend(cm, Peers.messageBytes(n), 0, null, 0, Peers.bytes("okill.a"), null);
      for (int n = 1; n <= 3; ++n)
        cms.natSend(cm, Peers.messageBytes(n), 0, null, 0, Peers.bytes("okill.b"), null);
      cms.natSyncLedger(cm);
      System.out.println("sent");
      System.out.flush();
      Thread.sleep(Long.MAX_VALUE);
    }
    int port = Integer.parseInt(args[1]);
    int total = Integer.parseInt(args[2]);
    int tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"),
        Peers.bytes("tcp:127.0.0.1:" + port), Peers.bytes(""));
    Counter c = new Counter();
    tports.natCreateListener(tport, c, q, Peers.bytes("exit.data"));
    Peers.startDispatcher(q);
    System.out.println("listening");
    synchronized (c) {
      while (c.calls < total) c.wait();
    }
    System.out.println("returned");
  }
}
