package com.zoxco.zoxqm;

public class ZoxqmImplQGroupC {
  static {
    Zoxqm.load();
  }

  public native int natCreate() throws ZoxqmException;

  public native void natDestroy(int group) throws ZoxqmException;

  public native void natAdd(int group, int queue) throws ZoxqmException;

  public native void natRemove(int group, int queue) throws ZoxqmException;

  public native void natDispatch(int group) throws ZoxqmException;

  public native boolean natTimedDispatch(int group, double timeout) throws ZoxqmException;
}
