package com.zoxco.zoxqm;

public class ZoxqmImplTPortC {
  static {
    Zoxqm.load();
  }

  public native int natCreate(byte[] service, byte[] network, byte[] daemon, byte[] extra)
      throws ZoxqmException;

  public native void natDestroy(int handle) throws ZoxqmException;

  public native byte[] natCreateInbox(int handle) throws ZoxqmException;

  public native void natCreateListener(int handle, Object listener, int queue, byte[] subject)
      throws ZoxqmException;

  public native void natDestroyListener(int handle, Object listener, int extra)
      throws ZoxqmException;

  public native void natSend(
      int handle, byte[] msgBytes, int length, byte[] sendSubject, byte[] replySubject)
      throws ZoxqmException;

  public native Object natSendRequest(
      int handle, byte[] msgBytes, int length, byte[] sendSubject, double timeout)
      throws ZoxqmException;

  public native void natSetDescription(int handle, byte[] description) throws ZoxqmException;

  public native void natRequestReliability(int handle, double reliability) throws ZoxqmException;

  public native void natSetBatchMode(int handle, int mode) throws ZoxqmException;

  public native int natCreateConnectVc(byte[] subject, int handle) throws ZoxqmException;

  public native byte[] natCreateAcceptVc(int handle) throws ZoxqmException;

  public native void natWaitForVcConnection(int handle, double timeout) throws ZoxqmException;
}
