package com.zoxco.zoxqm;

/** Credentials for the secure daemon (only in the secure form of the library). */
public class ZoxqmSdContext {
  static {
    Zoxqm.load();
  }

  public static native void natSetDaemonCert(byte[] daemonName, byte[] daemonCert)
      throws ZoxqmException;

  public static native void natSetUserCertWithKey(byte[] certWithKey, byte[] password)
      throws ZoxqmException;

  public static native void natSetUserCertWithKeyBin(byte[] certWithKey, byte[] password)
      throws ZoxqmException;

  public static native void natSetUserNameWithPassword(byte[] userName, byte[] password)
      throws ZoxqmException;
}
