package com.zoxco.zoxqm;

/** Certified transports, certified listeners and distributed-queue members. */
public class ZoxqmImplCmTPortC {
  static {
    Zoxqm.load();
  }

  public native int natCreate(int transport, byte[] cmName, boolean requestOld, byte[] ledgerName,
      boolean syncLedger, byte[] relayAgent) throws ZoxqmException;

  public native void natDestroy(int handle, int type) throws ZoxqmException;

  public native void natDestroyEx(int handle, int type) throws ZoxqmException;

  public native void natCreateListener(int handle, Object listener, int queue, byte[] subject)
      throws ZoxqmException;

  public native void natDestroyListener(int handle, Object listener, int extra)
      throws ZoxqmException;

  public native void natSetExplConfirm(Object listener) throws ZoxqmException;

  public native void natConfirmMsg(Object listener, byte[] envelope, int length,
      byte[] sendSubject, byte[] replySubject) throws ZoxqmException;

  public native void natAddListener(int handle, byte[] cmName, byte[] subject)
      throws ZoxqmException;

  public native void natRemoveListener(int handle, byte[] cmName, byte[] subject)
      throws ZoxqmException;

  public native void natAllowListener(int handle, byte[] cmName) throws ZoxqmException;

  public native void natDisallowListener(int handle, byte[] cmName) throws ZoxqmException;

  public native void natRemovePubState(int handle, byte[] subject) throws ZoxqmException;

  public native void natExpireMessages(int handle, byte[] subject, long sequence)
      throws ZoxqmException;

  public native void natConnRelayAgent(int handle) throws ZoxqmException;

  public native void natDisconnRelayAgent(int handle) throws ZoxqmException;

  public native void natSyncLedger(int handle) throws ZoxqmException;

  public native void natSetDefTimeLimit(int handle, double limit) throws ZoxqmException;

  public native double natGetDefTimeLimit(int handle) throws ZoxqmException;

  public native void natSetPublisherInactivityDiscardInterval(int handle, int timeout)
      throws ZoxqmException;

  public native void natReviewLedger(int handle, Object cmTransport, Object callback,
      byte[] subject, Object closure) throws ZoxqmException;

  public native byte[] natSend(int handle, byte[] msgBytes, int length, byte[] envelope,
      int envLength, byte[] sendSubject, byte[] replySubject) throws ZoxqmException;

  public native Object natSendRequest(int handle, byte[] msgBytes, int length, byte[] envelope,
      int envLength, byte[] sendSubject, double timeout) throws ZoxqmException;

  public native int natCmdCreate(int transport, byte[] cmName, int workerWeight, int workerTasks,
      int schedulerWeight, double schedulerHeartbeat, double schedulerActivation)
      throws ZoxqmException;

  public native void natCmdSetCompleteTime(int handle, double seconds) throws ZoxqmException;

  public native void natCmdSetWorkerTasks(int handle, int value) throws ZoxqmException;

  public native void natCmdSetWorkerWeight(int handle, int value) throws ZoxqmException;

  public native void natCmdSetTaskBacklogLimitInBytes(int handle, int limit)
      throws ZoxqmException;

  public native void natCmdSetTaskBacklogLimitInMessages(int handle, int limit)
      throws ZoxqmException;

  public native int natCmdGetUnassignedMessageCount(int handle) throws ZoxqmException;
}
