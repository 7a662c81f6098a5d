package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import org.junit.jupiter.api.Test;

/** Runs against a stub jar without the event class. */
class InitMissingClassTest {
  @Test
  void aMissingClassFailsInitialisationWithTheClasspathHint() {
    System.loadLibrary("zoxqmnative64");
    NoClassDefFoundError e = assertThrows(NoClassDefFoundError.class, Zoxqm::zoxqm_InitializeNative);
    assertEquals("A class is missing in the environment. Check your classpath.", e.getMessage());
  }
}
