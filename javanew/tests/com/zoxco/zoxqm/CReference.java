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
}
