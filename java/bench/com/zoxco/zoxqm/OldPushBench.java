package com.zoxco.zoxqm;

/**
 * The older binding's side of bench/java_pubsub_bench.sh, through a daemon, on subject "bench.x"
 * as the current binding's PubSubBench:
 *
 * <p>{@code sub <n> <daemon>}: a push-model listener, each message a call of invoke with a new
 * ZoxqmMsg of four arrays. Prints "ready" once the daemon has the subscription, then "old-sub n=<n>
 * msgs_per_s=<rate>" from the first message to the last.
 *
 * <p>{@code pub <n> <size> <daemon>}: publishes n messages rebuilt from their bytes per send (a
 * "d" of size bytes); prints "old-pub size=<size> n=<n> msgs_per_s=<rate>".
 */
public final class OldPushBench {
  private OldPushBench() {}

  static final class Counter extends ZoxqmEvent {
    long count;
    long first;
    long last;
    long bytes;

    @Override
    public void invoke(ZoxqmMsg msg) {
      long now = System.nanoTime();
      if (count++ == 0) first = now;
      last = now;
      bytes += msg.bytes.length;
    }
  }

  static final class Flag extends ZoxqmEvent {
    volatile boolean set;

    @Override
    public void invoke(ZoxqmMsg msg) {
      set = true;
    }
  }

  public static void main(String[] args) throws Exception {
    ZoxqmImplC lib = new ZoxqmImplC();
    ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
    ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
    lib.natOpenLib(8, 4, 5);
    long total = Long.parseLong(args[1]);
    int tport = tports.natCreate(Peers.bytes(""), Peers.bytes(""),
        Peers.bytes(args[args.length - 1]), Peers.bytes(""));
    byte[] subject = Peers.bytes("bench.x");
    if (args[0].equals("sub")) {
      int q = queues.natCreateQueue(0);
      Counter c = new Counter();
      tports.natCreateListener(tport, c, q, subject);
      // The daemon takes a client's requests in order: a message to our
      // own inbox coming back means the subscription is in force.
      byte[] inbox = tports.natCreateInbox(tport);
      Flag back = new Flag();
      tports.natCreateListener(tport, back, q, inbox);
      byte[] sync = Peers.messageBytes(0);
      tports.natSend(tport, sync, sync.length, inbox, null);
      while (!back.set) {
        if (!queues.natTimedDispatch(q, 60.0)) throw new IllegalStateException("no sync");
      }
      tports.natDestroyListener(tport, back, 0);
      System.out.println("ready");
      System.out.flush();
      while (c.count < total && queues.natTimedDispatch(q, 60.0)) {}
      double seconds = (c.last - c.first) / 1e9;
      System.out.printf("old-sub n=%d msgs_per_s=%.0f%n", c.count,
          seconds > 0 ? (c.count - 1) / seconds : 0);
    } else {
      int size = Integer.parseInt(args[2]);
      byte[] bytes = Peers.paddedMessageBytes(1, size);
      long start = System.nanoTime();
      for (long i = 0; i < total; i++) tports.natSend(tport, bytes, bytes.length, subject, null);
      double seconds = (System.nanoTime() - start) / 1e9;
      System.out.printf("old-pub size=%d n=%d msgs_per_s=%.0f%n", size, total, total / seconds);
    }
    tports.natDestroy(tport);
    lib.natCloseLib();
  }
}
