package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;

/** Messages of the transport tests: the fixture of every field type, numbered. */
final class Msgs {
  private static final byte[] N = bytes("n");
  private static byte[] fixture;

  private Msgs() {}

  /** A new message of every field type with "n" = n, sent to `subject`. */
  static long fixture(String subject, int n) {
    if (fixture == null) fixture = CReference.buildAllTypes();
    long h = ZoxqmMsg.zoxqmMsg_CreateFromBytes(fixture, fixture.length);
    ZoxqmMsg.zoxqmMsg_AddU32(h, N, N.length, n, (short) 0, null);
    subject(h, subject);
    return h;
  }

  /** A new message with only "n", sent to `subject`. */
  static long numbered(String subject, int n) {
    long h = ZoxqmMsg.zoxqmMsg_Create();
    ZoxqmMsg.zoxqmMsg_AddU32(h, N, N.length, n, (short) 0, null);
    subject(h, subject);
    return h;
  }

  static void subject(long h, String subject) {
    byte[] s = bytes(subject);
    ZoxqmMsg.zoxqmMsg_SetSendSubject(h, s, s.length, null);
  }

  static String subject(long h) {
    return ZoxqmMsg.zoxqmMsg_GetSendSubjectUTF8(h, null);
  }

  /** The message's "n". */
  static long n(long h) {
    long at = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(h, N, N.length, (short) 0, null);
    return ZoxqmMsg.zoxqmMsg_GetU32(h, Natives.index(at), null);
  }

  static void send(int transport, long h) {
    try {
      ZoxqmTransport.zoxqmTransport_Send(transport, h, null);
    } finally {
      ZoxqmMsg.zoxqmMsg_Destroy(h, null);
    }
  }

  static void destroy(long h) {
    ZoxqmMsg.zoxqmMsg_Destroy(h, null);
  }
}
