package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/** Runs with a ledger-review class that lacks its upcall. */
class InitMissingMethodTest {
  @Test
  void aMissingMethodFailsInitialisationAsAClassFormatError() {
    System.loadLibrary("zoxqmnative64");
    ClassFormatError e = assertThrows(ClassFormatError.class, Zoxqm::zoxqm_InitializeNative);
    assertEquals("A method can't be found.", e.getMessage());
  }
}
