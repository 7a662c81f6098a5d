package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.nio.charset.StandardCharsets;

/** Loads and initialises the natives once per JVM; small helpers of the tests. */
final class Natives {
  private static boolean ready;

  private Natives() {}

  static synchronized void load() {
    if (ready) return;
    System.loadLibrary("zoxqmnative64");
    assertEquals(0, Zoxqm.zoxqm_InitializeNative());
    ready = true;
  }

  static byte[] bytes(String s) {
    return s.getBytes(StandardCharsets.UTF_8);
  }

  static String text(byte[] b) {
    return new String(b, StandardCharsets.UTF_8);
  }

  /** The status of the ZoxqmException that `body` throws. */
  static int statusOf(Runnable body) {
    try {
      body.run();
    } catch (ZoxqmException e) {
      return e.getStatus();
    }
    throw new AssertionError("no ZoxqmException");
  }

  static int index(long indexAndType) {
    return (int) (indexAndType & 0xFFFFFFFFL);
  }

  static int type(long indexAndType) {
    return (int) ((indexAndType >>> 32) & 0xFF);
  }
}
