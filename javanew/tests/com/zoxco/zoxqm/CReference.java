package com.zoxco.zoxqm;

/** The C side of the round trips: messages built and read with the C calls. */
final class CReference {
  static {
    System.loadLibrary("zoxqmjavatest");
  }

  private CReference() {}

  /** The fixture message of every field type, built in C, as wire bytes. */
  static native byte[] buildAllTypes();

  /** Reads a message built in Java with the C calls; null when it matches. */
  static native String checkAllTypes(long h);

  /** Message records in use in the library's pool. */
  static native long liveMsgRecords();

  /** A C listener on `queue` that checks the fixture and "n" of each message; 0 on failure. */
  static native long cListen(int queue, int transport, String subject);

  /** Messages the C listener received so far. */
  static native int cReceived(long listener);

  /** Ends the C listener: "received bad outOfOrder". */
  static native String cListenEnd(long listener);

  /** Sends `count` fixture messages from C, "n" from 1; the first failing status or 0. */
  static native int cSend(int transport, String subject, int count);

  /** A qmsd with the user alice (password pw-alice) and carol (certificate); its port. */
  static native int startQmsd(String program);

  /** A file beside that qmsd: daemon.pem, carol.pem, carol.p12. */
  static native String qmsdFile(String name);

  static native void stopQmsd();
}
