package com.zoxco.zoxqm;

/**
 * Receive and publish rates of the older binding through one qmd (bench/java_old_push_bench.sh).
 *
 * <p>{@code recv <daemon> <subject> <count>}: prints "ready" once listening, then "recv <count>
 * <msgs/s>" from the first message to the last, each one a call of invoke with a new ZoxqmMsg.
 *
 * <p>{@code send <daemon> <subject> <count> <pad>}: publishes count messages rebuilt from their
 * bytes per send; prints "send <count> <msgs/s>".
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

  public static void main(String[] args) throws Exception {
    ZoxqmImplC lib = new ZoxqmImplC();
    ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
    ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
    lib.natOpenLib(8, 4, 5);
    int tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"),
        Peers.bytes(args[1]), Peers.bytes(""));
    byte[] subject = Peers.bytes(args[2]);
    long total = Long.parseLong(args[3]);
    if (args[0].equals("recv")) {
      int q = queues.natCreateQueue(0);
      Counter c = new Counter();
      tports.natCreateListener(tport, c, q, subject);
      System.out.println("ready");
      while (c.count < total) queues.natTimedDispatch(q, 1.0);
      double seconds = (c.last - c.first) / 1e9;
      System.out.printf("recv %d %.0f%n", c.count, (c.count - 1) / seconds);
    } else {
      byte[] bytes = Peers.paddedMessageBytes(1, Integer.parseInt(args[4]));
      long start = System.nanoTime();
      for (long i = 0; i < total; i++) tports.natSend(tport, bytes, bytes.length, subject, null);
      double seconds = (System.nanoTime() - start) / 1e9;
      System.out.printf("send %d %.0f%n", total, total / seconds);
    }
    tports.natDestroy(tport);
    lib.natCloseLib();
  }
}
