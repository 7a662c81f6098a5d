package com.zoxco.zoxqm;

/** Test-only stand-in for the library class: open, close, versions. */
public class Zoxqm {
  public static native int zoxqm_InitializeNative();

  public static native int zoxqm_Open();

  public static native int zoxqm_Close();

  public static native boolean zoxqm_IsOpen();

  public static native boolean zoxqm_IsValid(int id, int type);

  public static native int zoxqm_OpenEx(byte[] pathname, int length);

  public static native int zoxqm_SetQMParameters(Object[] strings, int count);

  public static native boolean zoxqm_IsIPM();

  public static native void zoxqm_DisableQMDMReadyCheck();

  public static native String getCmVersion();

  public static native String getFtVersion();
}
