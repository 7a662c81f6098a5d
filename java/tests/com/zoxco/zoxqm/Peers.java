package com.zoxco.zoxqm;

/** The tests' own natives: the frame's helpers, C clients in the JVM, a qmd and peer programs. */
final class Peers {
  static {
    Zoxqm.load();
    System.loadLibrary("zoxqmjtest");
  }

  private Peers() {}

  static native void throwCode(String cls, String message, int code, boolean withCode);

  static native void throwStatus(int status, String message);

  static native void throwMemory(String message);

  static native void throwErrorEx(String message, String extra);

  static native void setPtr(Object object, long pointer);

  static native long getPtr(Object object);

  static native boolean checkVersions(int major, int minor, String clientVersion);

  static native byte[] messageBytes(int n);

  static native byte[] paddedMessageBytes(int n, int pad);

  static native int fieldN(byte[] bytes);

  /** The message of every field type that typed_msg_peer sends and checks, "n" = n. */
  static native byte[] allTypesBytes(int n);

  /** "<n> <differences>" of a message against that of every field type ("<n> " when intact). */
  static native String checkAllTypes(byte[] bytes);

  static native String fieldNames(byte[] bytes);

  static native long longField(byte[] bytes, String name);

  /** A string field of message bytes, null when there is none. */
  static native String stringField(byte[] bytes, String name);

  /** "sender sequence" of the certified fields in envelope bytes ("- 0" for none). */
  static native String certified(byte[] envelope);

  static native byte[] envelopeRoundTrip(
      byte[] envelope, byte[] bytes, byte[] send, byte[] reply) throws ZoxqmException;

  static native boolean envBeforeInit();

  static native int publish(int transport, String subject, int from, int count);

  static native int listen(int transport, int queue, String subject);

  static native long received(String subject, long[] sum);

  /** Message records of the library's pool in use (made less free). */
  static native long liveMsgRecords();

  static native int startDispatcher(int queue);

  static native int stopDispatcher(int dispatcher);

  static native int startQmd(String program);

  /** The next object the library makes gets id last + 1 (only forward); false otherwise. */
  static native boolean skipIdsTo(int last);

  static native void stopQmd();

  /** A qmsd with the user alice (password pw-alice) and carol (certificate); its port. */
  static native int startQmsd(String program);

  /** A file beside that qmsd: daemon.pem, carol.pem, carol.p12. */
  static native String qmsdFile(String name);

  /** Waits until the qmsd's log has the line. */
  static native boolean qmsdLogged(String line);

  static native void stopQmsd();

  static native long startProbe(String program, String daemon);

  static native boolean probeCommand(long probe, String line);

  static native String probeWaitFor(long probe, String prefix, double seconds);

  static native String probeSeenOrWaitFor(long probe, String prefix, double seconds);

  static native void stopProbe(long probe);

  /** A call of the natives, for tables of cases. */
  interface Call {
    void run() throws ZoxqmException;
  }

  /** The status a call throws, 0 when it returns. */
  static int status(Call call) {
    try {
      call.run();
      return 0;
    } catch (ZoxqmException e) {
      return e.getStatus();
    }
  }

  static byte[] bytes(String text) {
    return text == null ? null : text.getBytes(java.nio.charset.StandardCharsets.UTF_8);
  }

  static String text(byte[] bytes) {
    return bytes == null ? null : new String(bytes, java.nio.charset.StandardCharsets.UTF_8);
  }

  static String program(String name) {
    String path = System.getProperty("zoxqm.test." + name);
    if (path == null) throw new IllegalStateException("no path of " + name);
    return path;
  }
}
