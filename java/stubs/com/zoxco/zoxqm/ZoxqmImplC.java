package com.zoxco.zoxqm;

/** The library, dispatcher and timer natives. */
public class ZoxqmImplC {
  static {
    Zoxqm.load();
  }

  public native int natOpenLib(int major, int minor, int update) throws ZoxqmException;

  public native String natGetCmVersion();

  public native String natGetFtVersion();

  public native void natCloseLib() throws ZoxqmException;

  public native void natCreateDisp(Object dispatcher, int queueHandle, int groupHandle);

  public native void natSignalDisp(Object dispatcher);

  public native void natDestroyDisp(Object dispatcher);

  public native void natCreateTimer(Object timer, int queue, double interval)
      throws ZoxqmException;

  public native void natDestroyTimer(Object timer) throws ZoxqmException;

  public native void natResetInterval(Object timer, double interval) throws ZoxqmException;
}
