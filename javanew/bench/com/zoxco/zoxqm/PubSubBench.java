package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;
import java.util.Arrays;

/**
 * The Java side of bench/java_pubsub_bench.sh, through a daemon:
 *
 * <pre>
 *   PubSubBench pub N SIZE DAEMON       N messages of one opaque field of SIZE bytes
 *                                       to bench.x -> "java-pub n= msgs_per_s="
 *   PubSubBench sub N DAEMON            listens to bench.x, prints "ready", then
 *                                       dispatch, fetch, read the field, destroy
 *                                       -> "java-sub n= msgs_per_s=" (first to last)
 *   PubSubBench vsub N DAEMON           the same with a vector listener
 *   PubSubBench req N DAEMON            N requests to bench.req -> "java-reqrep
 *                                       n= rtt_us_p50="
 *   PubSubBench cmpub N SIZE DAEMON     a certified publisher "bench.cm.pub" holding
 *                                       everything for "bench.cm.sub": N messages of
 *                                       one opaque field "p" of SIZE bytes (send time
 *                                       and number first, as bench/cm_pubsub reads
 *                                       them) to bench.cm, then waits until all are
 *                                       confirmed
 *   PubSubBench dqwork N SIZE CAPACITY DAEMON
 *                                       three workers of the distributed queue "bench.q"
 *                                       (CAPACITY tasks each, never scheduler) on
 *                                       bench.q.jobs, as bench/dq_flow's: "ready", "warm"
 *                                       after 200 warm-up tasks, then after N tasks, each
 *                                       checked to run once -> "java-dq-work n=
 *                                       msgs_per_s=" (N / (the N-th completion - task 1's
 *                                       send time)); certified tasks are confirmed and
 *                                       reliable ones completed explicitly
 *   PubSubBench cmdestroy N DAEMON      N certified transports made and destroyed with
 *                                       the blocking destroy, each timed -> "java-cm-destroy
 *                                       n= us_p50= p99="
 * </pre>
 */
public final class PubSubBench {
  private PubSubBench() {}

  private static byte[] b(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  public static void main(String[] args) {
    System.loadLibrary("zoxqmnative64");
    if (Zoxqm.zoxqm_InitializeNative() != 0 || Zoxqm.zoxqm_Open() != 0) throw new IllegalStateException("open");
    String mode = args[0];
    int n = Integer.parseInt(args[1]);
    byte[] daemon = b(args[args.length - 1]);
    int t = ZoxqmQmdTransport.zoxqmTransport_Create(null, 0, null, 0, daemon, daemon.length);
    byte[] subject = b(mode.equals("req") ? "bench.req" : "bench.x");
    byte[] field = b("d");
    switch (mode) {
      case "pub": {
        byte[] pad = new byte[Integer.parseInt(args[2])];
        long m = ZoxqmMsg.zoxqmMsg_Create();
        long start = System.nanoTime();
        for (int i = 0; i < n; ++i) {
          ZoxqmMsg.zoxqmMsg_Reset(m, null);
          ZoxqmMsg.zoxqmMsg_AddOpaque(m, field, field.length, pad, pad.length, (short) 0, null);
          ZoxqmMsg.zoxqmMsg_SetSendSubject(m, subject, subject.length, null);
          ZoxqmTransport.zoxqmTransport_Send(t, m, null);
        }
        double s = (System.nanoTime() - start) / 1e9;
        ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        System.out.printf("java-pub size=%d n=%d msgs_per_s=%.0f%n", pad.length, n, n / s);
        break;
      }
      case "sub":
      case "vsub": {
        int q = ZoxqmQueue.zoxqmQueue_Create();
        long[] first = {0};
        long[] last = {0};
        int[] got = {0};
        byte[] out = new byte[64 * 1024];
        ZoxqmListener.Handler one = (x, m) -> {
          long now = System.nanoTime();
          if (got[0]++ == 0) first[0] = now;
          last[0] = now;
          long at = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(m, field, field.length, (short) 0, null);
          ZoxqmMsg.zoxqmMsg_GetOpaque(m, (int) at, out, null);
          ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        };
        if (mode.equals("sub")) {
          new ZoxqmListener(one).listen(q, t, "bench.x");
        } else {
          new ZoxqmVectorListener((x, msgs, count) -> {
            for (int i = 0; i < count; ++i) one.onMsg(null, msgs[i]);
          }).listen(q, t, "bench.x", 1);
        }
        // The daemon has the subscription once a message to our own inbox is back.
        byte[] inbox = new byte[255];
        int len = ZoxqmTransport.zoxqmTransport_CreateInbox(t, inbox);
        boolean[] back = {false};
        new ZoxqmListener((x, m) -> {
          back[0] = true;
          ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        }).listen(q, t, new String(Arrays.copyOf(inbox, len), StandardCharsets.UTF_8));
        long sync = ZoxqmMsg.zoxqmMsg_Create();
        ZoxqmMsg.zoxqmMsg_SetSendSubject(sync, inbox, len, null);
        ZoxqmTransport.zoxqmTransport_Send(t, sync, null);
        ZoxqmMsg.zoxqmMsg_Destroy(sync, null);
        while (!back[0]) ZoxqmQueue.dispatch(q, 60);
        System.out.println("ready");
        System.out.flush();
        while (got[0] < n) if (!ZoxqmQueue.dispatch(q, 60)) break;
        double s = (last[0] - first[0]) / 1e9;
        System.out.printf("java-%s n=%d msgs_per_s=%.0f%n", mode, got[0], s > 0 ? (got[0] - 1) / s : 0);
        break;
      }
      case "cmpub": {
        byte[] name = b("bench.cm.pub");
        byte[] listener = b("bench.cm.sub");
        byte[] cmSubject = b("bench.cm");
        int cm = ZoxqmCmTransport.zoxqmcmTransport_Create(t, name, name.length, false, null, 0,
            false, null, 0);
        ZoxqmCmTransport.zoxqmcmTransport_AddListener(cm, listener, listener.length, cmSubject,
            cmSubject.length);
        byte[] p = b("p");
        java.nio.ByteBuffer payload = java.nio.ByteBuffer.allocate(
            Math.max(16, Integer.parseInt(args[2]))).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        for (long i = 1; i <= n; ++i) {
          long m = ZoxqmMsg.zoxqmMsg_Create();
          payload.putLong(0, System.nanoTime()).putLong(8, i);
          ZoxqmMsg.zoxqmMsg_SetSendSubject(m, cmSubject, cmSubject.length, null);
          ZoxqmMsg.zoxqmMsg_AddOpaque(m, p, p.length, payload.array(), payload.capacity(),
              (short) 0, null);
          ZoxqmCmTransport.zoxqmcmTransport_Send(cm, m, null);
          ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        }
        long[] held = {1};
        for (int i = 0; i < 12000 && held[0] != 0; ++i) {
          held[0] = 0;
          ZoxqmCmTransport.zoxqmcmTransport_ReviewLedger(cm, cmSubject, cmSubject.length,
              new ZoxqmCmReviewLedgerInfo() {
                @Override
                public boolean invokeReviewCallback(long summary) {
                  held[0] += ZoxqmMsg.zoxqmMsg_GetI64UTF(summary, "total_msgs", (short) 0, null);
                  return false;
                }
              });
          if (held[0] != 0) {
            try {
              Thread.sleep(10);
            } catch (InterruptedException e) {
              Thread.currentThread().interrupt();
              break;
            }
          }
        }
        ZoxqmCmTransport.zoxqmcmTransport_Destroy(cm);
        break;
      }
      case "dqwork": {
        dqWork(n, Integer.parseInt(args[2]), Integer.parseInt(args[3]), args[4]);
        break;
      }
      case "cmdestroy": {
        long[] took = new long[n];
        for (int i = 0; i < n; ++i) {
          int cm = ZoxqmCmTransport.zoxqmcmTransport_Create(t, null, 0, false, null, 0, false,
              null, 0);
          long start = System.nanoTime();
          ZoxqmCmTransport.zoxqmcmTransport_DestroyEx(cm);
          took[i] = System.nanoTime() - start;
        }
        Arrays.sort(took);
        System.out.printf("java-cm-destroy n=%d us_p50=%.1f p99=%.1f%n", n,
            took[n / 2] / 1e3, took[n * 99 / 100] / 1e3);
        break;
      }
      case "req": {
        long[] rtt = new long[n];
        long m = ZoxqmMsg.zoxqmMsg_Create();
        ZoxqmMsg.zoxqmMsg_AddU32(m, b("n"), 1, 1, (short) 0, null);
        ZoxqmMsg.zoxqmMsg_SetSendSubject(m, subject, subject.length, null);
        for (int i = 0; i < n; ++i) {
          long start = System.nanoTime();
          long reply = ZoxqmTransport.zoxqmTransport_SendRequest(t, m, 30, null);
          rtt[i] = System.nanoTime() - start;
          if (reply == 0) throw new IllegalStateException("no reply");
          ZoxqmMsg.zoxqmMsg_Destroy(reply, null);
        }
        Arrays.sort(rtt);
        System.out.printf("java-reqrep n=%d rtt_us_p50=%.1f%n", n, rtt[n / 2] / 1e3);
        break;
      }
      default:
        throw new IllegalArgumentException(mode);
    }
    ZoxqmTransport.zoxqmTransport_Destroy(t);
    Zoxqm.zoxqm_Close();
  }

  private static void dqWork(int n, int size, int capacity, String daemon) {
    byte[] d = b(daemon);
    byte[] name = b("bench.q");
    byte[] p = b("p");
    byte[] service = b("7600");
    byte[] network = b("127.0.0.1");
    java.util.concurrent.atomic.AtomicIntegerArray seen =
        new java.util.concurrent.atomic.AtomicIntegerArray(n);
    java.util.concurrent.atomic.AtomicInteger warm = new java.util.concurrent.atomic.AtomicInteger();
    java.util.concurrent.atomic.AtomicInteger done = new java.util.concurrent.atomic.AtomicInteger();
    java.util.concurrent.atomic.AtomicLong firstSent = new java.util.concurrent.atomic.AtomicLong();
    java.util.concurrent.atomic.AtomicLong end = new java.util.concurrent.atomic.AtomicLong();
    for (int i = 0; i < 3; ++i) {
      // The service and network bench/dq_flow's scheduler uses.
      int t = ZoxqmQmdTransport.zoxqmTransport_Create(service, service.length, network,
          network.length, d, d.length);
      int q = ZoxqmQueue.zoxqmQueue_Create();
      int member = ZoxqmCmQueueTransport.zoxqmcmTransport_CreateDistributedQueueEx(t, name,
          name.length, 1, capacity, (short) 0, 0.2, 1.0);
      byte[] out = new byte[Math.max(16, size)];
      java.nio.ByteBuffer view = java.nio.ByteBuffer.wrap(out).order(java.nio.ByteOrder.LITTLE_ENDIAN);
      new ZoxqmCmListener((l, m) -> {
        long at = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(m, p, p.length, (short) 0, null);
        ZoxqmMsg.zoxqmMsg_GetOpaque(m, (int) at, out, null);
        // Every Java certified listener confirms explicitly; a reliable task
        // is completed explicitly.
        if (ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null) != 0)
          ZoxqmCmListener.zoxqmcmEvent_ConfirmMsg(l.getId(), m, null);
        else
          ZoxqmCmListener.zoxqmcmEvent_CompleteNonCertifiedMsg(member, m);
        ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        long seq = view.getLong(8);
        if (seq == 0) {
          warm.incrementAndGet();
          return;
        }
        if (seq > n) return;
        if (seq == 1) firstSent.set(view.getLong(0));
        seen.incrementAndGet((int) seq - 1);
        if (done.incrementAndGet() == n) end.set(System.nanoTime());
      }).listen(q, member, "bench.q.jobs");
      Thread worker = new Thread(() -> {
        while (true) ZoxqmQueue.dispatch(q, 1.0);
      });
      worker.setDaemon(true);
      worker.start();
    }
    System.out.println("ready");
    System.out.flush();
    long until = System.nanoTime() + 600_000_000_000L;
    while (warm.get() < 200 && System.nanoTime() < until) pause();
    System.out.println("warm");
    System.out.flush();
    while (done.get() < n && System.nanoTime() < until) pause();
    if (done.get() < n) {
      System.err.println("only " + done.get() + " of " + n + " processed");
      System.exit(1);
    }
    try {
      Thread.sleep(200); // late duplicates
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
    for (int i = 0; i < n; ++i) {
      if (seen.get(i) != 1) {
        System.err.println("task " + (i + 1) + " ran " + seen.get(i) + " times");
        System.exit(1);
      }
    }
    double s = (end.get() - firstSent.get()) / 1e9;
    System.out.printf("java-dq-work size=%d n=%d msgs_per_s=%.0f%n", size, n, n / s);
    System.out.flush();
    // The members' leaving handshakes would only add seconds, as in dq_flow.
    System.exit(0);
  }

  private static void pause() {
    try {
      Thread.sleep(2);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }
}
