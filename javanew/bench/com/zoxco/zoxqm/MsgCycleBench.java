package com.zoxco.zoxqm;

import java.nio.charset.StandardCharsets;

/**
 * The ten-field message cycle through the natives (build, copy the wire
 * bytes, look each field up and read it by index), and GetI32 by index and
 * by name; the C side of the same work is msg_bench's BM_TenFieldCycle and
 * BM_GetI32ByIndexAndByName. Run by bench/java_msg_bench.sh.
 */
public final class MsgCycleBench {
  private static final String[] NAMES = {"i32", "f64", "str", "arr", "i64", "u16", "bool", "f32",
      "u8", "dt"};
  private static final byte[][] NAME_BYTES = new byte[NAMES.length][];
  private static final byte[] TEXT =
      "0123456789abcdef0123456789abcdef".getBytes(StandardCharsets.US_ASCII);
  private static long sink;

  private MsgCycleBench() {}

  private static void cycle(int[] ints, byte[] out) {
    long h = ZoxqmMsg.zoxqmMsg_Create();
    ZoxqmMsg.zoxqmMsg_AddI32(h, NAME_BYTES[0], 3, 42, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddF64(h, NAME_BYTES[1], 3, 2.5, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddString(h, NAME_BYTES[2], 3, TEXT, TEXT.length, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddI32Array(h, NAME_BYTES[3], 3, ints, 16, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddI64(h, NAME_BYTES[4], 3, -5L, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddU16(h, NAME_BYTES[5], 3, (short) 60000, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddBool(h, NAME_BYTES[6], 4, true, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddF32(h, NAME_BYTES[7], 3, 0.25f, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddU8(h, NAME_BYTES[8], 2, (byte) 200, (short) 0, null);
    ZoxqmMsg.zoxqmMsg_AddDateTime(h, NAME_BYTES[9], 2, 1700000000L, 5000, (short) 0, null);
    sink += ZoxqmMsg.zoxqmMsg_GetAsBytes(h, null).length;
    for (byte[] name : NAME_BYTES) {
      long it = ZoxqmMsg.zoxqmMsg_GetFieldTypeAndIndex(h, name, name.length, (short) 0, null);
      int index = (int) it;
      switch ((int) (it >>> 32) & 0xFF) {
        case 18 -> sink += ZoxqmMsg.zoxqmMsg_GetI32(h, index, null);
        case 25 -> sink += (long) ZoxqmMsg.zoxqmMsg_GetF64(h, index, null);
        case 8 -> ZoxqmMsg.zoxqmMsg_GetString(h, index, out, null);
        case 38 -> ZoxqmMsg.zoxqmMsg_GetI32Array(h, index, ints, null);
        case 20 -> sink += ZoxqmMsg.zoxqmMsg_GetI64(h, index, null);
        case 17 -> sink += ZoxqmMsg.zoxqmMsg_GetU16(h, index, null);
        case 9 -> sink += ZoxqmMsg.zoxqmMsg_GetBool(h, index, null) ? 1 : 0;
        case 24 -> sink += (long) ZoxqmMsg.zoxqmMsg_GetF32(h, index, null);
        case 15 -> sink += ZoxqmMsg.zoxqmMsg_GetU8(h, index, null);
        case 3 -> sink += ZoxqmMsg.zoxqmMsg_GetDateSec(h, index, null);
        default -> throw new IllegalStateException("type " + (it >>> 32));
      }
    }
    ZoxqmMsg.zoxqmMsg_Destroy(h, null);
  }

  private static double nanosPer(Runnable body, int rounds) {
    long start = System.nanoTime();
    for (int i = 0; i < rounds; ++i) body.run();
    return (System.nanoTime() - start) / (double) rounds;
  }

  public static void main(String[] args) {
    System.loadLibrary("zoxqmnative64");
    if (Zoxqm.zoxqm_InitializeNative() != 0 || Zoxqm.zoxqm_Open() != 0) {
      throw new IllegalStateException("library did not open");
    }
    for (int i = 0; i < NAMES.length; ++i) {
      NAME_BYTES[i] = NAMES[i].getBytes(StandardCharsets.US_ASCII);
    }
    int[] ints = new int[16];
    for (int i = 0; i < 16; ++i) ints[i] = i * 7;
    byte[] out = new byte[64];
    int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 1_000_000;

    nanosPer(() -> cycle(ints, out), rounds / 4); // warm-up: compiled before timing
    double best = Double.MAX_VALUE;
    for (int run = 0; run < 3; ++run) best = Math.min(best, nanosPer(() -> cycle(ints, out), rounds));
    System.out.printf("ten-field cycle: %.0f ns (best of 3 x %d)%n", best, rounds);

    long h = ZoxqmMsg.zoxqmMsg_Create();
    for (int i = 0; i < 9; ++i) {
      ZoxqmMsg.zoxqmMsg_AddI32UTF(h, i == 0 ? "a" : "b", i, (short) 0, null);
    }
    ZoxqmMsg.zoxqmMsg_AddI32UTF(h, "target", 7, (short) 0, null);
    byte[] target = "target".getBytes(StandardCharsets.US_ASCII);
    Runnable byIndex = () -> sink += ZoxqmMsg.zoxqmMsg_GetI32(h, 9, null);
    Runnable byName = () -> sink += ZoxqmMsg.zoxqmMsg_GetI32(h, target, 6, (short) 0, null);
    nanosPer(byIndex, rounds);
    nanosPer(byName, rounds);
    double index = Double.MAX_VALUE;
    double name = Double.MAX_VALUE;
    for (int run = 0; run < 3; ++run) {
      index = Math.min(index, nanosPer(byIndex, rounds * 4));
      name = Math.min(name, nanosPer(byName, rounds * 4));
    }
    System.out.printf("GetI32 by index: %.1f M calls/s (%.1f ns)%n", 1e3 / index, index);
    System.out.printf("GetI32 by name: %.1f M calls/s (%.1f ns)%n", 1e3 / name, name);
    ZoxqmMsg.zoxqmMsg_Destroy(h, null);
    System.out.println(sink == 42 ? "" : "done");
  }
}
