package com.zoxco.zoxqm;

/** Test-only stand-in of the older binding's entry class: loads the natives and sets up the frame. */
public final class Zoxqm {
  static {
    System.loadLibrary(System.getProperty("zoxqm.jni.library", "zoxqmj64"));
    initLib();
  }

  private Zoxqm() {}

  /** Loads the library once; every class with natives calls it first. */
  public static void load() {}

  private static native void initLib();
}
