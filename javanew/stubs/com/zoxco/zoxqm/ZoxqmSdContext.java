package com.zoxco.zoxqm;

/** Test-only stand-in for the secure-daemon credentials class. */
public class ZoxqmSdContext {
  public static native void zoxqmSecureDaemon_SetDaemonCert(byte[] daemonName, int nameLength,
      byte[] daemonCert, int certLength);
  public static native void zoxqmSecureDaemon_SetUserCertWithKey(byte[] certWithKey, int certLength,
      byte[] password, int passwordLength);
  public static native void zoxqmSecureDaemon_SetUserCertWithKeyBin(byte[] certWithKey,
      int certLength, byte[] password, int passwordLength);
  public static native void zoxqmSecureDaemon_SetUserNameWithPassword(byte[] userName,
      int nameLength, byte[] password, int passwordLength);
}
