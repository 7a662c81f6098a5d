package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static com.zoxco.zoxqm.Natives.index;
import static com.zoxco.zoxqm.Natives.type;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Messages of every field type built in Java, read back and compared with C. */
class MsgFieldsTest {
  private static final short USER_TYPE = 200;

  /** How a field is named: byte form, text form, or byte form with an id. */
  enum Form {
    BYTES("b_"),
    UTF("u_"),
    ID("d_");

    final String prefix;

    Form(String prefix) {
      this.prefix = prefix;
    }
  }

  interface Adder {
    void add(long h, byte[] nb, String nu, short id, boolean utf);
  }

  interface Checker {
    void check(long h, int index);
  }

  /** One row of the type table: name, type code, how to add it, how to check it. */
  record Row(String name, int type, Adder adder, Checker checker) {}

  private static long sub;
  private long h;

  @BeforeAll
  static void setUp() {
    Natives.load();
    ZoxqmMsg.zoxqmMsg_SetOpaqueHandlers(USER_TYPE);
  }

  @BeforeEach
  void create() {
    sub = ZoxqmMsg.zoxqmMsg_Create();
    ZoxqmMsg.zoxqmMsg_AddI32UTF(sub, "x", 7, (short) 0, null);
    h = ZoxqmMsg.zoxqmMsg_Create();
    assertNotEquals(0, h);
  }

  @AfterEach
  void destroy() {
    ZoxqmMsg.zoxqmMsg_Destroy(h, null);
    ZoxqmMsg.zoxqmMsg_Destroy(sub, null);
  }

  private static final byte[] OPQ = {0, 1, 2, (byte) 255};
  private static final byte[] XML = bytes("<a>b</a>");
  private static final byte[] UT = {9, 8, 7};

  // The same fields, values and order as the C fixture (c_reference.cpp).
  static List<Row> rows() {
    List<Row> r = new ArrayList<>();
    r.add(new Row("msg", 1,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddMsgUTF(h, nu, sub, id, null, null);
          else ZoxqmMsg.zoxqmMsg_AddMsg(h, nb, nb.length, sub, id, null, null);
        },
        (h, i) -> {
          long m = ZoxqmMsg.zoxqmMsg_GetMsg(h, i, null);
          assertEquals(7, ZoxqmMsg.zoxqmMsg_GetI32UTF(m, "x", (short) 0, null));
        }));
    r.add(new Row("dt", 3,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddDateTimeUTF(h, nu, 1700000000L, 123456000, id, null);
          else ZoxqmMsg.zoxqmMsg_AddDateTime(h, nb, nb.length, 1700000000L, 123456000, id, null);
        },
        (h, i) -> {
          assertEquals(1700000000L, ZoxqmMsg.zoxqmMsg_GetDateSec(h, i, null));
          assertEquals(123456000, ZoxqmMsg.zoxqmMsg_GetDateNSec(h, i, null));
        }));
    r.add(new Row("opq", 7,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddOpaqueUTF(h, nu, OPQ, OPQ.length, id, null);
          else ZoxqmMsg.zoxqmMsg_AddOpaque(h, nb, nb.length, OPQ, OPQ.length, id, null);
        },
        (h, i) -> {
          byte[] out = new byte[OPQ.length];
          ZoxqmMsg.zoxqmMsg_GetOpaque(h, i, out, null);
          assertArrayEquals(OPQ, out);
        }));
    r.add(new Row("xml", 47,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddXmlUTF(h, nu, XML, XML.length, id, null);
          else ZoxqmMsg.zoxqmMsg_AddXml(h, nb, nb.length, XML, XML.length, id, null);
        },
        (h, i) -> {
          byte[] out = new byte[(int) ZoxqmMsg.zoxqmMsg_GetFieldSize(h, i, null)];
          ZoxqmMsg.zoxqmMsg_GetXml(h, i, out, null);
          assertArrayEquals(XML, out);
        }));
    r.add(new Row("str", 8,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddStringUTF(h, nu, "hello", id, null);
          else ZoxqmMsg.zoxqmMsg_AddString(h, nb, nb.length, bytes("hello"), 5, id, null);
        },
        (h, i) -> {
          byte[] out = new byte[(int) ZoxqmMsg.zoxqmMsg_GetFieldSize(h, i, null) - 1];
          ZoxqmMsg.zoxqmMsg_GetString(h, i, out, null);
          assertArrayEquals(bytes("hello"), out);
          assertEquals("hello", ZoxqmMsg.zoxqmMsg_GetStringUTF8(h, i, null));
        }));
    r.add(new Row("b", 9,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddBoolUTF(h, nu, true, id, null);
          else ZoxqmMsg.zoxqmMsg_AddBool(h, nb, nb.length, true, id, null);
        },
        (h, i) -> assertTrue(ZoxqmMsg.zoxqmMsg_GetBool(h, i, null))));
    r.add(new Row("i8", 14,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddI8UTF(h, nu, (byte) -128, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI8(h, nb, nb.length, (byte) -128, id, null);
        },
        (h, i) -> assertEquals((byte) -128, ZoxqmMsg.zoxqmMsg_GetI8(h, i, null))));
    r.add(new Row("u8", 15,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddU8UTF(h, nu, (byte) 200, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU8(h, nb, nb.length, (byte) 200, id, null);
        },
        (h, i) -> assertEquals((short) 200, ZoxqmMsg.zoxqmMsg_GetU8(h, i, null))));
    r.add(new Row("i16", 16,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddI16UTF(h, nu, Short.MIN_VALUE, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI16(h, nb, nb.length, Short.MIN_VALUE, id, null);
        },
        (h, i) -> assertEquals(Short.MIN_VALUE, ZoxqmMsg.zoxqmMsg_GetI16(h, i, null))));
    r.add(new Row("u16", 17,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddU16UTF(h, nu, (short) 65535, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU16(h, nb, nb.length, (short) 65535, id, null);
        },
        (h, i) -> assertEquals(65535, ZoxqmMsg.zoxqmMsg_GetU16(h, i, null))));
    r.add(new Row("i32", 18,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddI32UTF(h, nu, Integer.MIN_VALUE, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI32(h, nb, nb.length, Integer.MIN_VALUE, id, null);
        },
        (h, i) -> assertEquals(Integer.MIN_VALUE, ZoxqmMsg.zoxqmMsg_GetI32(h, i, null))));
    r.add(new Row("u32", 19,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddU32UTF(h, nu, -1, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU32(h, nb, nb.length, -1, id, null);
        },
        (h, i) -> assertEquals(4294967295L, ZoxqmMsg.zoxqmMsg_GetU32(h, i, null))));
    r.add(new Row("i64", 20,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddI64UTF(h, nu, Long.MIN_VALUE, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI64(h, nb, nb.length, Long.MIN_VALUE, id, null);
        },
        (h, i) -> assertEquals(Long.MIN_VALUE, ZoxqmMsg.zoxqmMsg_GetI64(h, i, null))));
    r.add(new Row("u64", 21,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddU64UTF(h, nu, -1L, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU64(h, nb, nb.length, -1L, id, null);
        },
        (h, i) -> assertEquals(-1L, ZoxqmMsg.zoxqmMsg_GetU64(h, i, null))));
    r.add(new Row("f32", 24,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddF32UTF(h, nu, 1.5f, id, null);
          else ZoxqmMsg.zoxqmMsg_AddF32(h, nb, nb.length, 1.5f, id, null);
        },
        (h, i) -> assertEquals(1.5f, ZoxqmMsg.zoxqmMsg_GetF32(h, i, null))));
    r.add(new Row("f64", 25,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddF64UTF(h, nu, -2.25, id, null);
          else ZoxqmMsg.zoxqmMsg_AddF64(h, nb, nb.length, -2.25, id, null);
        },
        (h, i) -> assertEquals(-2.25, ZoxqmMsg.zoxqmMsg_GetF64(h, i, null))));
    r.add(new Row("port", 26,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddIPPort16UTF(h, nu, (short) 7500, id, null);
          else ZoxqmMsg.zoxqmMsg_AddIPPort16(h, nb, nb.length, (short) 7500, id, null);
        },
        (h, i) -> assertEquals((short) 7500, ZoxqmMsg.zoxqmMsg_GetIPPort16(h, i, null))));
    r.add(new Row("addr", 27,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddIPAddr32UTF(h, nu, 0x7F000001, id, null);
          else ZoxqmMsg.zoxqmMsg_AddIPAddr32(h, nb, nb.length, 0x7F000001, id, null);
        },
        (h, i) -> assertEquals(0x7F000001, ZoxqmMsg.zoxqmMsg_GetIPAddr32(h, i, null))));
    r.add(new Row("ut", USER_TYPE,
        (h, nb, nu, id, utf) -> {
          if (utf) ZoxqmMsg.zoxqmMsg_AddUserTypeUTF(h, USER_TYPE, nu, UT, UT.length, id, null);
          else ZoxqmMsg.zoxqmMsg_AddUserType(h, USER_TYPE, nb, nb.length, UT, UT.length, id, null);
        },
        (h, i) -> {
          byte[] out = new byte[UT.length];
          ZoxqmMsg.zoxqmMsg_GetUserType(h, i, out, null);
          assertArrayEquals(UT, out);
        }));
    r.add(new Row("i8a", 34,
        (h, nb, nu, id, utf) -> {
          byte[] v = {-1, 0, 1};
          if (utf) ZoxqmMsg.zoxqmMsg_AddI8ArrayUTF(h, nu, v, 3, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI8Array(h, nb, nb.length, v, 3, id, null);
        },
        (h, i) -> {
          byte[] out = new byte[3];
          ZoxqmMsg.zoxqmMsg_GetI8Array(h, i, out, null);
          assertArrayEquals(new byte[] {-1, 0, 1}, out);
        }));
    r.add(new Row("u8a", 35,
        (h, nb, nu, id, utf) -> {
          short[] v = {0, 200, 255};
          if (utf) ZoxqmMsg.zoxqmMsg_AddU8ArrayUTF(h, nu, v, 3, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU8Array(h, nb, nb.length, v, 3, id, null);
        },
        (h, i) -> {
          short[] out = new short[3];
          ZoxqmMsg.zoxqmMsg_GetU8Array(h, i, out, null);
          assertArrayEquals(new short[] {0, 200, 255}, out);
        }));
    r.add(new Row("i16a", 36,
        (h, nb, nu, id, utf) -> {
          short[] v = {-2, 3};
          if (utf) ZoxqmMsg.zoxqmMsg_AddI16ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI16Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          short[] out = new short[2];
          ZoxqmMsg.zoxqmMsg_GetI16Array(h, i, out, null);
          assertArrayEquals(new short[] {-2, 3}, out);
        }));
    r.add(new Row("u16a", 37,
        (h, nb, nu, id, utf) -> {
          int[] v = {65535, 1};
          if (utf) ZoxqmMsg.zoxqmMsg_AddU16ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU16Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          int[] out = new int[2];
          ZoxqmMsg.zoxqmMsg_GetU16Array(h, i, out, null);
          assertArrayEquals(new int[] {65535, 1}, out);
        }));
    r.add(new Row("i32a", 38,
        (h, nb, nu, id, utf) -> {
          int[] v = {-5, 5};
          if (utf) ZoxqmMsg.zoxqmMsg_AddI32ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI32Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          int[] out = new int[2];
          ZoxqmMsg.zoxqmMsg_GetI32Array(h, i, out, null);
          assertArrayEquals(new int[] {-5, 5}, out);
        }));
    r.add(new Row("u32a", 39,
        (h, nb, nu, id, utf) -> {
          long[] v = {4294967295L, 0};
          if (utf) ZoxqmMsg.zoxqmMsg_AddU32ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU32Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          long[] out = new long[2];
          ZoxqmMsg.zoxqmMsg_GetU32Array(h, i, out, null);
          assertArrayEquals(new long[] {4294967295L, 0}, out);
        }));
    r.add(new Row("i64a", 40,
        (h, nb, nu, id, utf) -> {
          long[] v = {Long.MIN_VALUE, 1};
          if (utf) ZoxqmMsg.zoxqmMsg_AddI64ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddI64Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          long[] out = new long[2];
          ZoxqmMsg.zoxqmMsg_GetI64Array(h, i, out, null);
          assertArrayEquals(new long[] {Long.MIN_VALUE, 1}, out);
        }));
    r.add(new Row("u64a", 41,
        (h, nb, nu, id, utf) -> {
          long[] v = {-1L, 2};
          if (utf) ZoxqmMsg.zoxqmMsg_AddU64ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddU64Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          long[] out = new long[2];
          ZoxqmMsg.zoxqmMsg_GetU64Array(h, i, out, null);
          assertArrayEquals(new long[] {-1L, 2}, out);
        }));
    r.add(new Row("f32a", 44,
        (h, nb, nu, id, utf) -> {
          float[] v = {0.5f, -1f};
          if (utf) ZoxqmMsg.zoxqmMsg_AddF32ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddF32Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          float[] out = new float[2];
          ZoxqmMsg.zoxqmMsg_GetF32Array(h, i, out, null);
          assertArrayEquals(new float[] {0.5f, -1f}, out);
        }));
    r.add(new Row("f64a", 45,
        (h, nb, nu, id, utf) -> {
          double[] v = {1.25, -3.5};
          if (utf) ZoxqmMsg.zoxqmMsg_AddF64ArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddF64Array(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          double[] out = new double[2];
          ZoxqmMsg.zoxqmMsg_GetF64Array(h, i, out, null);
          assertArrayEquals(new double[] {1.25, -3.5}, out);
        }));
    r.add(new Row("stra", 48,
        (h, nb, nu, id, utf) -> {
          Object[] v = {bytes("a"), bytes("bc")};
          if (utf) ZoxqmMsg.zoxqmMsg_AddStringArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddStringArray(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          byte[][] out = (byte[][]) ZoxqmMsg.zoxqmMsg_GetStringArray(h, i, null);
          assertArrayEquals(new byte[][] {bytes("a"), bytes("bc")}, out);
        }));
    r.add(new Row("msga", 49,
        (h, nb, nu, id, utf) -> {
          long[] v = {sub, sub};
          if (utf) ZoxqmMsg.zoxqmMsg_AddMsgArrayUTF(h, nu, v, 2, id, null);
          else ZoxqmMsg.zoxqmMsg_AddMsgArray(h, nb, nb.length, v, 2, id, null);
        },
        (h, i) -> {
          long[] out = new long[2];
          ZoxqmMsg.zoxqmMsg_GetMsgArray(h, i, out, null);
          for (long m : out) assertEquals(7, ZoxqmMsg.zoxqmMsg_GetI32UTF(m, "x", (short) 0, null));
        }));
    return r;
  }

  private void addAll(long msg) {
    for (Form form : Form.values()) {
      short id = 0;
      for (Row row : rows()) {
        String name = form.prefix + row.name();
        short fieldId = form == Form.ID ? ++id : 0;
        row.adder().add(msg, bytes(name), name, fieldId, form == Form.UTF);
      }
    }
  }

  @Test
  void everyTypeInEveryFormMatchesTheLibraryByteForByte() {
    assertEquals(31, rows().size());
    addAll(h);
    assertEquals(93, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));
    assertArrayEquals(CReference.buildAllTypes(), ZoxqmMsg.zoxqmMsg_GetAsBytes(h, null));
    assertNull(CReference.checkAllTypes(h));
  }

  @Test
  void everyTypeReadsBackThroughLookupAndIndexGetter() {
    long fromC = ZoxqmMsg.zoxqmMsg_CreateFromBytes(CReference.buildAllTypes(), 0);
    try {
      for (Form form : Form.values()) {
        short id = 0;
        for (Row row : rows()) {
          String name = form.prefix + row.name();
          long it;
          if (form == Form.ID) {
            it = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(fromC, null, 0, ++id, null);
          } else if (form == Form.UTF) {
            it = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(fromC, name, (short) 0, null);
          } else {
            byte[] nb = bytes(name);
            it = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(fromC, nb, nb.length, (short) 0, null);
          }
          assertEquals(row.type(), type(it), name);
          assertEquals(row.type(), ZoxqmMsg.zoxqmMsg_GetFieldType(fromC, index(it), null), name);
          row.checker().check(fromC, index(it));
          if (form == Form.ID) {
            assertEquals(id, ZoxqmMsg.zoxqmMsg_GetFieldId(fromC, index(it), null));
            assertArrayEquals(bytes(name), ZoxqmMsg.zoxqmMsg_GetFieldName(fromC, index(it), null));
          }
        }
      }
    } finally {
      ZoxqmMsg.zoxqmMsg_Destroy(fromC, null);
    }
  }

  @Test
  void wholeMessageCopiesBytesAndViewsAgree() {
    addAll(h);
    byte[] wire = ZoxqmMsg.zoxqmMsg_GetAsBytes(h, null);
    assertEquals(wire.length, ZoxqmMsg.zoxqmMsg_GetByteSize(h, null));
    ByteBuffer view = (ByteBuffer) ZoxqmMsgView.zoxqmMsg_GetByteBuffer(h, null);
    assertTrue(view.isDirect());
    byte[] viewed = new byte[view.remaining()];
    view.get(viewed);
    assertArrayEquals(wire, viewed);

    long copy = ZoxqmMsg.zoxqmMsg_CreateCopy(h, null);
    long parsed = ZoxqmMsg.zoxqmMsg_CreateFromBytes(wire, wire.length);
    try {
      assertArrayEquals(wire, ZoxqmMsg.zoxqmMsg_GetAsBytes(copy, null));
      assertArrayEquals(wire, ZoxqmMsg.zoxqmMsg_GetAsBytes(parsed, null));
      String text = Natives.text(ZoxqmMsg.zoxqmMsg_ConvertToString(parsed, null));
      assertTrue(text.contains("b_str=\"hello\""), text);
    } finally {
      ZoxqmMsg.zoxqmMsg_Destroy(copy, null);
      ZoxqmMsg.zoxqmMsg_Destroy(parsed, null);
    }
    ZoxqmMsg.zoxqmMsg_Reset(h, null);
    assertEquals(0, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));
  }

  @Test
  void updatesRewriteInPlaceAndKeepOneField() {
    byte[] f = bytes("f");
    ZoxqmMsg.zoxqmMsg_AddF64Array(h, f, 1, new double[] {1, 2, 3}, 3, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateF64Array(h, f, 1, new double[] {9}, 1, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateF64ArrayUTF(h, "f", new double[] {8, 7}, 2, (short) 0, null);
    // Ports and addresses convert on update as on add.
    ZoxqmMsg.zoxqmMsg_AddIPPort16UTF(h, "p", (short) 1, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateIPPort16UTF(h, "p", (short) 7500, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateIPAddr32(h, bytes("a"), 1, 0x0A000001, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateStringArray(h, bytes("s"), 1, new Object[] {bytes("z")}, 1,
        (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateStringArrayUTF(h, "s", new Object[] {bytes("y"), bytes("x")}, 2,
        (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateUserTypeUTF(h, USER_TYPE, "u", UT, 2, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_UpdateUserType(h, USER_TYPE, bytes("u"), 1, UT, 3, (short) 0, null);
    assertEquals(5, ZoxqmMsg.zoxqmMsg_GetNumFields(h, null));

    int i = index(ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "f", (short) 0, null));
    assertEquals(0, i);
    double[] out = new double[2];
    ZoxqmMsg.zoxqmMsg_GetF64Array(h, i, out, null);
    assertArrayEquals(new double[] {8, 7}, out);
    int p = index(ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "p", (short) 0, null));
    assertEquals((short) 7500, ZoxqmMsg.zoxqmMsg_GetIPPort16(h, p, null));
    int a = index(ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "a", (short) 0, null));
    assertEquals(0x0A000001, ZoxqmMsg.zoxqmMsg_GetIPAddr32(h, a, null));
    int s = index(ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "s", (short) 0, null));
    assertArrayEquals(new byte[][] {bytes("y"), bytes("x")},
        (byte[][]) ZoxqmMsg.zoxqmMsg_GetStringArray(h, s, null));
    assertEquals(3, ZoxqmMsg.zoxqmMsg_GetFieldSize(h,
        index(ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndexUTF(h, "u", (short) 0, null)), null));

    // An update of another type is refused and leaves the field.
    assertEquals(31, Natives.statusOf(
        () -> ZoxqmMsg.zoxqmMsg_UpdateI32UTF(h, "f", 1, (short) 0, null)));
  }

  @Test
  void byNameGettersConvertThroughTheLibrary() {
    ZoxqmMsg.zoxqmMsg_AddU8UTF(h, "small", (byte) 200, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddI32UTF(h, "n", 100000, (short) 4, null);
    ZoxqmMsg.zoxqmMsg_AddF32UTF(h, "half", 0.5f, (short) 0, null);
    byte[] n = bytes("n");
    assertEquals(100000L, ZoxqmMsg.zoxqmMsg_GetI64(h, n, 1, (short) 0, null));
    assertEquals(100000L, ZoxqmMsg.zoxqmMsg_GetI64UTF(h, "n", (short) 0, null));
    assertEquals(100000.0, ZoxqmMsg.zoxqmMsg_GetF64(h, null, 0, (short) 4, null));
    assertEquals(200, ZoxqmMsg.zoxqmMsg_GetI16UTF(h, "small", (short) 0, null));
    assertEquals(200, ZoxqmMsg.zoxqmMsg_GetI32(h, bytes("small"), 5, (short) 0, null));
    assertEquals(0.5, ZoxqmMsg.zoxqmMsg_GetF64UTF(h, "half", (short) 0, null));
    assertEquals(0.5f, ZoxqmMsg.zoxqmMsg_GetF32(h, bytes("half"), 4, (short) 0, null));
    ZoxqmMsg.zoxqmMsg_AddBoolUTF(h, "yes", true, (short) 0, null);
    assertTrue(ZoxqmMsg.zoxqmMsg_GetBoolUTF(h, "yes", (short) 0, null));
    assertTrue(ZoxqmMsg.zoxqmMsg_GetBool(h, bytes("yes"), 3, (short) 0, null));
    ZoxqmMsg.zoxqmMsg_AddI8UTF(h, "tiny", (byte) -3, (short) 0, null);
    assertEquals((byte) -3, ZoxqmMsg.zoxqmMsg_GetI8(h, bytes("tiny"), 4, (short) 0, null));
    assertEquals(100000, ZoxqmMsg.zoxqmMsg_GetI32UTF(h, "n", (short) 0, null));
    assertEquals((short) 200, ZoxqmMsg.zoxqmMsg_GetI16(h, bytes("small"), 5, (short) 0, null));
    assertEquals(35, Natives.statusOf(
        () -> ZoxqmMsg.zoxqmMsg_GetI32UTF(h, "absent", (short) 0, null)));
  }

  private static long residentBytes() throws Exception {
    String[] statm = new String(java.nio.file.Files.readAllBytes(
        java.nio.file.Paths.get("/proc/self/statm"))).trim().split(" ");
    return Long.parseLong(statm[1]) * 4096L;
  }

  @Test
  void repeatedReadsDoNotGrowTheMessageOrTheProcess() throws Exception {
    long[] wide = new long[1024];
    Arrays.fill(wide, 4000000000L);
    ZoxqmMsg.zoxqmMsg_AddU32ArrayUTF(h, "wide", wide, wide.length, (short) 0, null);
    Object[] strings = new Object[16];
    Arrays.fill(strings, bytes("some text"));
    ZoxqmMsg.zoxqmMsg_AddStringArrayUTF(h, "strings", strings, strings.length, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddI32ArrayUTF(h, "ints", new int[1024], 1024, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_SetSendStringSubject(h, "a.b.c", null);
    int size = ZoxqmMsg.zoxqmMsg_GetByteSize(h, null);
    long[] out = new long[wide.length];
    int[] ints = new int[1024];
    byte[] subject = new byte[254];
    long before = 0;
    for (int round = 0; round < 110000; ++round) {
      if (round == 10000) {
        System.gc();
        before = residentBytes();
      }
      ZoxqmMsg.zoxqmMsg_GetU32Array(h, 0, out, null);
      ZoxqmMsg.zoxqmMsg_GetStringArray(h, 1, null);
      ZoxqmMsg.zoxqmMsg_GetI32Array(h, 2, ints, null);
      ZoxqmMsg.zoxqmMsg_GetFieldName(h, 1, null);
      ZoxqmMsg.zoxqmMsg_GetSendSubject(h, subject, null);
      if (round % 100 == 0) ZoxqmMsg.zoxqmMsg_ConvertToString(h, null);
    }
    System.gc();
    long grown = residentBytes() - before;
    assertEquals(size, ZoxqmMsg.zoxqmMsg_GetByteSize(h, null));
    assertEquals(4000000000L, out[1023]);
    // A decoded copy kept per read would be 4 KiB x 100,000.
    assertTrue(grown < 64L << 20, "resident size grew by " + grown);
  }
}
