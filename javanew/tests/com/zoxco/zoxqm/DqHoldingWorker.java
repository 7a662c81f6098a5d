package com.zoxco.zoxqm;

/**
 * A distributed-queue worker in a JVM of its own that never completes a
 * task, so that it holds as many as its capacity when the test kills it:
 *
 *   DqHoldingWorker <queue name> <subject> <weight> <tasks>
 *
 * Never the scheduler. Says "listening" once its subscription is in force
 * at the daemon, then "task <n> <sequence>" for each task it gets.
 */
public final class DqHoldingWorker {
  private DqHoldingWorker() {}

  public static void main(String[] args) {
    Natives.load();
    if (Zoxqm.zoxqm_Open() != 0) throw new IllegalStateException("open failed");
    int transport = Cm.daemonTransport();
    int queue = ZoxqmQueue.zoxqmQueue_Create();
    byte[] name = Natives.bytes(args[0]);
    int member = ZoxqmCmQueueTransport.zoxqmcmTransport_CreateDistributedQueueEx(transport, name,
        name.length, Integer.parseInt(args[2]), Integer.parseInt(args[3]), (short) 0, 1.0, 5.0);
    new ZoxqmCmListener((l, m) -> {
      // Neither confirmed nor destroyed: the task stays this worker's.
      System.out.println("task " + ZoxqmMsg.zoxqmMsg_GetI64UTF(m, "n", (short) 0, null) + " "
          + ZoxqmCmMsg.zoxqmMsg_GetCMSequence(m, null));
      System.out.flush();
    }).listen(queue, member, args[1]);
    TransportKit.sync(transport, queue);
    System.out.println("listening");
    System.out.flush();
    while (true) ZoxqmQueue.dispatch(queue, 1.0);
  }
}
