package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.statusOf;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Lengths, names and bytes from Java that must never reach a buffer unchecked. */
class MsgBadInputTest {
  private static final int OK = 0;
  private static final int INVALID_ARG = 3;
  private static final int INVALID_SUBJECT = 20;
  private static final int INVALID_NAME = 30;
  private static final int NOT_FOUND = 35;

  private long h;

  @BeforeAll
  static void load() {
    Natives.load();
  }

  @BeforeEach
  void create() {
    h = ZoxqmMsg.zoxqmMsg_Create();
  }

  @AfterEach
  void destroy() {
    ZoxqmMsg.zoxqmMsg_Destroy(h, null);
  }

  private static byte[] name(int length) {
    byte[] b = new byte[length];
    Arrays.fill(b, (byte) 'n');
    return b;
  }

  /** The status a call gives: 0 when it returned normally. */
  private static int outcome(Runnable call) {
    try {
      call.run();
      return OK;
    } catch (ZoxqmException e) {
      return e.getStatus();
    }
  }

  private byte[] wire() {
    return ZoxqmMsg.zoxqmMsg_GetAsBytes(h, null);
  }

  @Test
  void namesAndLengthsAreCheckedBeforeAnyCopy() {
    // {name bytes, length passed, status of AddI32, status of AddStringArray}
    int[][] cases = {
        {126, 126, OK, OK},
        {127, 127, INVALID_NAME, INVALID_NAME}, // the library's limit, the array natives' buffer
        {254, 254, INVALID_NAME, INVALID_NAME},
        {255, 255, INVALID_NAME, INVALID_NAME}, // past the scalar natives' buffer
        {10000, 10000, INVALID_NAME, INVALID_NAME},
        {8, -1, INVALID_ARG, INVALID_ARG},
        {8, 9, INVALID_ARG, INVALID_ARG}, // one past the array
    };
    Object[] strings = {bytes("s")};
    for (int[] c : cases) {
      byte[] n = name(c[0]);
      long m = ZoxqmMsg.zoxqmMsg_Create();
      try {
        String what = c[0] + "/" + c[1];
        assertEquals(c[2], outcome(() -> ZoxqmMsg.zoxqmMsg_AddI32(m, n, c[1], 1, (short) 0, null)),
            what);
        assertEquals(c[2], outcome(() -> ZoxqmMsg.zoxqmMsg_UpdateI32(m, n, c[1], 2, (short) 0,
            null)), what);
        if (c[0] >= 255 || c[1] != c[0]) {
          assertEquals(c[2], outcome(() -> ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(m, n, c[1],
              (short) 0, null)), what);
        }
        assertEquals(c[3], outcome(() -> ZoxqmMsg.zoxqmMsg_AddStringArray(m, n, c[1], strings, 1,
            (short) 0, null)), what);
        assertEquals(c[3], outcome(() -> ZoxqmMsg.zoxqmMsg_AddMsgArray(m, n, c[1],
            new long[] {h}, 1, (short) 0, null)), what);
      } finally {
        ZoxqmMsg.zoxqmMsg_Destroy(m, null);
      }
    }
  }

  @Test
  void valueLengthsAreCheckedAgainstTheirArrays() {
    byte[] n = bytes("v");
    int[][] lengths = {{-1}, {4}};
    for (int[] l : lengths) {
      int len = l[0];
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddI32Array(h, n, 1, new int[3], len, (short) 0, null)));
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddU16Array(h, n, 1, new int[3], len, (short) 0, null)));
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddOpaque(h, n, 1, new byte[3], len, (short) 0, null)));
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddString(h, n, 1, new byte[3], len, (short) 0, null)));
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddMsgArray(h, n, 1, new long[3], len, (short) 0, null)));
      assertEquals(INVALID_ARG, statusOf(() ->
          ZoxqmMsg.zoxqmMsg_AddUserType(h, (short) 200, n, 1, new byte[3], len, (short) 0, null)));
    }
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));
  }

  @Test
  void nullNamesAddressByIdAndNullTextsAreNullPointers() {
    ZoxqmMsg.zoxqmMsg_AddI32(h, null, 0, 5, (short) 0, null);
    long it = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(h, null, 0, (short) 0, null);
    assertEquals(18, Natives.type(it));
    assertNull(ZoxqmMsg.zoxqmMsg_GetFieldName(h, Natives.index(it), null));
    assertThrows(NullPointerException.class,
        () -> ZoxqmMsg.zoxqmMsg_AddI32UTF(h, null, 1, (short) 0, null));
    assertThrows(NullPointerException.class,
        () -> ZoxqmMsg.zoxqmMsg_AddStringUTF(h, "s", null, (short) 0, null));
    assertThrows(NullPointerException.class,
        () -> ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, null, (short) 0, null));
    assertThrows(NullPointerException.class,
        () -> ZoxqmMsg.zoxqmMsg_SetSendStringSubject(h, null, null));
    assertEquals(1, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));
  }

  @Test
  void emptyOrHoledStringArraysLeaveTheMessageUnchanged() {
    ZoxqmMsg.zoxqmMsg_AddI32UTF(h, "keep", 1, (short) 0, null);
    byte[] before = wire();
    byte[] n = bytes("sa");
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_AddStringArray(h, n, 2, new Object[] {bytes("a")}, 0, (short) 0, null)));
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_AddStringArrayUTF(h, "sa", new Object[] {bytes("a"), null}, 2,
            (short) 0, null)));
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_UpdateStringArray(h, n, 2, new Object[] {bytes("a"), "not bytes"}, 2,
            (short) 0, null)));
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_AddMsgArrayUTF(h, "ma", new long[0], 0, (short) 0, null)));
    assertArrayEquals(before, wire());
  }

  @Test
  void bytesFromJavaNeverSteerTheMessageLength() {
    byte[] claimsMiB = new byte[64];
    claimsMiB[1] = 0x10; // 00 10 00 00: a header of 1 MiB
    byte[] tooShortClaim = new byte[64];
    tooShortClaim[3] = 4;
    for (byte[] b : new byte[][] {new byte[0], new byte[3], claimsMiB, tooShortClaim}) {
      assertEquals(INVALID_ARG, statusOf(() -> ZoxqmMsg.zoxqmMsg_CreateFromBytes(b, b.length)));
    }
    assertEquals(INVALID_ARG, statusOf(() -> ZoxqmMsg.zoxqmMsg_CreateFromBytes(null, 0)));

    // Random bytes, with and without a header that fits: a message or a
    // status, never a crash; what parses reads without harm.
    Random random = new Random(87);
    for (int round = 0; round < 500; ++round) {
      byte[] b = new byte[8 + random.nextInt(120)];
      random.nextBytes(b);
      if (round % 2 == 0) {
        b[0] = 0;
        b[1] = 0;
        b[2] = 0;
        b[3] = (byte) b.length;
        byte[] magic = {(byte) 0x99, 0x55, (byte) 0xEE, (byte) 0xAA};
        if (round % 4 == 0) System.arraycopy(magic, 0, b, 4, 4);
      }
      try {
        long m = ZoxqmMsg.zoxqmMsg_CreateFromBytes(b, 0);
        try {
          ZoxqmMsg.zoxqmMsg_GetNumFields(m, null);
          ZoxqmMsg.zoxqmMsg_ConvertToString(m, null);
        } catch (ZoxqmException expected) {
          // a corrupt field found on reading
        } finally {
          ZoxqmMsg.zoxqmMsg_Destroy(m, null);
        }
      } catch (ZoxqmException expected) {
        // refused on creation
      }
    }
  }

  @Test
  void copiesIntoShortJavaArraysRaiseTheBoundsException() {
    ZoxqmMsg.zoxqmMsg_AddStringUTF(h, "s", "hello", (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddI32ArrayUTF(h, "a", new int[] {1, 2, 3}, 3, (short) 0, null);
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> ZoxqmMsg.zoxqmMsg_GetString(h, 0, new byte[4], null));
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> ZoxqmMsg.zoxqmMsg_GetI32Array(h, 1, new int[2], null));
    ZoxqmMsg.zoxqmMsg_SetSendStringSubject(h, "a.b", null);
    assertThrows(ArrayIndexOutOfBoundsException.class,
        () -> ZoxqmMsg.zoxqmMsg_GetSendSubject(h, new byte[2], null));
    // A value getter of the wrong type is refused rather than read as an address.
    assertEquals(31, statusOf(() -> ZoxqmMsg.zoxqmMsg_GetString(h, 1, new byte[64], null)));
    assertEquals(31, statusOf(() -> ZoxqmMsg.zoxqmMsg_GetMsg(h, 0, null)));
  }

  @Test
  void subjectsAreSetRemovedAndBounded() {
    ZoxqmMsg.zoxqmMsg_SetSendSubject(h, bytes("x.y"), 3, null);
    ZoxqmMsg.zoxqmMsg_SetReplyStringSubject(h, "r.s", null);
    byte[] out = new byte[254];
    assertEquals(3, ZoxqmMsg.zoxqmMsg_GetSendSubject(h, out, null));
    assertEquals("r.s", ZoxqmMsg.zoxqmMsg_GetReplySubjectUTF8(h, null));
    ZoxqmMsg.zoxqmMsg_SetSendSubject(h, null, -1, null);
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetSendSubject(h, out, null));
    assertNull(ZoxqmMsg.zoxqmMsg_GetSendSubjectUTF8(h, null));
    ZoxqmMsg.zoxqmMsg_SetReplySubject(h, null, -1, null);
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetReplySubject(h, out, null));
    assertEquals(INVALID_SUBJECT, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_SetSendSubject(h, name(255), 255, null)));
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_SetSendSubject(h, bytes("a.b"), 4, null)));
    assertEquals(INVALID_ARG, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_SetReplySubject(h, bytes("a.b"), -2, null)));
  }

  @Test
  void plainResultsThrowNothing() {
    ZoxqmMsg.zoxqmMsg_AddI32UTF(h, "x", 1, (short) 0, null);
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "absent", (short) 0, null));
    assertFalse(ZoxqmMsg.zoxqmMsg_RemoveFieldEx(h, bytes("absent"), 6, (short) 0, null));
    assertFalse(ZoxqmMsg.zoxqmMsg_RemoveFieldInstance(h, bytes("x"), 1, 2, null));
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetFieldSize(h, 5, null));
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetFieldCount(h, 5, null));
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetFieldType(h, 5, null));
    assertEquals(NOT_FOUND, statusOf(() -> ZoxqmMsg.zoxqmMsg_GetFieldId(h, 5, null)));
    assertEquals(NOT_FOUND, statusOf(() ->
        ZoxqmMsg.zoxqmMsg_GetFieldInstanceTypeAndIndexUTF(h, 2, "x", null)));
    assertTrue(ZoxqmMsg.zoxqmMsg_RemoveFieldInstance(h, bytes("x"), 1, 1, null));
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetNumFields(0, null));
  }

  @Test
  void aDestroyedHandleIsNotUsedAgain() {
    // Handles are raw addresses: after Destroy the Java side must drop the
    // value (a destroyed address is not checked). The null handle is.
    long m = ZoxqmMsg.zoxqmMsg_Create();
    ZoxqmMsg.zoxqmMsg_Destroy(m, null);
    m = 0;
    long dropped = m;
    assertTrue(statusOf(() -> ZoxqmMsg.zoxqmMsg_GetByteSize(dropped, null)) != OK);
  }
}
