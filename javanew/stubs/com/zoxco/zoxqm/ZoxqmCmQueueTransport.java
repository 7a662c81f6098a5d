package com.zoxco.zoxqm;

/** Test-only stand-in for the distributed queue member class. */
public class ZoxqmCmQueueTransport {
  public static native int zoxqmcmTransport_CreateDistributedQueueEx(int transport, byte[] cmName,
      int length, int workerWeight, int workerTasks, short schedulerWeight,
      double schedulerHeartbeat, double schedulerActivation);
  public static native void zoxqmcmTransport_SetCompleteTime(int id, double seconds);
  public static native void zoxqmcmTransport_SetWorkerWeight(int id, int weight);
  public static native void zoxqmcmTransport_SetWorkerTasks(int id, int tasks);
  public static native void zoxqmcmTransport_SetTaskBacklogLimitInBytes(int id, int limit);
  public static native void zoxqmcmTransport_SetTaskBacklogLimitInMessages(int id, int limit);
  public static native int zoxqmcmTransport_GetUnassignedMessageCount(int id);
}
