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
 *
 * <p>{@code listen <daemon> <ledger file> <name> <subject> [<n> ...]}: a certified listener with
 * a ledger that asks for old messages and confirms explicitly (OldCmTest kills its JVM); prints
 * "listening" once its subscription is in force at the daemon, then "data <n> <sender>
 * <sequence>" per message and, once it confirmed it, "confirmed <n>"; the numbers given are left
 * unconfirmed.
 *
 * <p>{@code hold <daemon> <queue> <subject> <weight> <tasks>}: a distributed-queue worker, never
 * the scheduler, that never completes a task (OldDqTest kills its JVM while it holds them);
 * prints "listening", then "task <n> <sender> <sequence>" per task.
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

  static synchronized void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  /** Returns once the daemon has every subscription the transport made before. */
  static void subscribed(int tport, int q) throws ZoxqmException {
    ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
    byte[] inbox = tports.natCreateInbox(tport);
    Recorder back = new Recorder();
    tports.natCreateListener(tport, back, q, inbox);
    tports.natSend(tport, Peers.messageBytes(0), 0, inbox, null);
    if (!Recorder.dispatchUntil(q, back, 1)) throw new IllegalStateException("no round trip");
    tports.natDestroyListener(tport, back, 0);
  }

  /** The certified listener of `listen`. */
  static final class LedgerListener extends ZoxqmEvent {
    final ZoxqmImplCmTPortC cms;
    final java.util.Set<Integer> unconfirmed;

    LedgerListener(ZoxqmImplCmTPortC cms, java.util.Set<Integer> unconfirmed) {
      this.cms = cms;
      this.unconfirmed = unconfirmed;
    }

    @Override
    public void invoke(ZoxqmMsg msg) {
      int n = Peers.fieldN(msg.bytes);
      say("data " + n + " " + Peers.certified(msg.envelope));
      if (unconfirmed.contains(n)) return;
      try {
        // One that came before the registration is not certified: nothing to confirm.
        if (!Peers.certified(msg.envelope).endsWith(" 0"))
          cms.natConfirmMsg(this, msg.envelope, msg.envelope.length, msg.sendSubject,
              msg.replySubject);
        say("confirmed " + n);
      } catch (ZoxqmException e) {
        say("refused " + n + " " + e.getStatus());
      }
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
    if (args[0].equals("listen") || args[0].equals("hold")) {
      int tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"),
          Peers.bytes(args[1]), Peers.bytes(""));
      ZoxqmImplCmTPortC cms = new ZoxqmImplCmTPortC();
      ZoxqmEvent l;
      int cm;
      String subject;
      if (args[0].equals("listen")) {
        java.util.Set<Integer> unconfirmed = new java.util.HashSet<>();
        for (int i = 5; i < args.length; ++i) unconfirmed.add(Integer.parseInt(args[i]));
        cm = cms.natCreate(tport, Peers.bytes(args[3]), true, Peers.bytes(args[2]), false, null);
        l = new LedgerListener(cms, unconfirmed);
        subject = args[4];
      } else {
        cm = cms.natCmdCreate(tport, Peers.bytes(args[2]), Integer.parseInt(args[4]),
            Integer.parseInt(args[5]), 0, 1.0, 5.0);
        // Explicit confirmation, and none ever: each task stays this worker's.
        l = new ZoxqmEvent() {
          @Override
          public void invoke(ZoxqmMsg msg) {
            say("task " + Peers.fieldN(msg.bytes) + " " + Peers.certified(msg.envelope));
          }
        };
        subject = args[3];
      }
      cms.natCreateListener(cm, l, q, Peers.bytes(subject));
      cms.natSetExplConfirm(l);
      subscribed(tport, q);
      say("listening");
      while (true) queues.natTimedDispatch(q, 1.0);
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
