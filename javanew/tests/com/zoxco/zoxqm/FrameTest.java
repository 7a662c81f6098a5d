package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The library natives, the status rule and the pull model of dispatch. */
class FrameTest {
  private static final int DEFAULT_QUEUE = 1;
  private static final int QUEUE_TYPE = 2;
  private static final int IPM_ONLY = 117;

  @BeforeAll
  static void open() {
    Natives.load();
    assertEquals(0, Zoxqm.zoxqm_Open());
  }

  @AfterAll
  static void close() {
    assertEquals(0, Zoxqm.zoxqm_Close());
    assertFalse(Zoxqm.zoxqm_IsOpen());
  }

  @Test
  void initialisationIsRepeatableAndTheLibraryAnswers() {
    // Every class and method row resolved: a second run finds them all.
    assertEquals(0, Zoxqm.zoxqm_InitializeNative());
    assertTrue(Zoxqm.zoxqm_IsOpen());
    assertTrue(Zoxqm.zoxqm_IsValid(DEFAULT_QUEUE, QUEUE_TYPE));
    assertFalse(Zoxqm.zoxqm_IsValid(DEFAULT_QUEUE, 1), "an id of another object type");
    assertFalse(Zoxqm.zoxqm_IsIPM());
    assertFalse(Zoxqm.getCmVersion().isEmpty());
    assertFalse(Zoxqm.getFtVersion().isEmpty());
    Zoxqm.zoxqm_DisableQMDMReadyCheck();
  }

  @Test
  void inProcessOnlyCallsPassTheLibraryStatus() {
    assertEquals(IPM_ONLY, Zoxqm.zoxqm_SetQMParameters(null, 0));
    assertEquals(IPM_ONLY, Zoxqm.zoxqm_SetQMParameters(new Object[] {"-a", "b"}, 2));
    assertEquals(IPM_ONLY, Zoxqm.zoxqm_OpenEx(Natives.bytes("/tmp/x"), 6));
    // Lengths and counts beyond the array are refused before any copy.
    assertEquals(3, Zoxqm.zoxqm_OpenEx(Natives.bytes("/tmp/x"), 7));
    assertEquals(3, Zoxqm.zoxqm_OpenEx(Natives.bytes("/tmp/x"), -1));
    assertEquals(3, Zoxqm.zoxqm_SetQMParameters(new Object[] {"-a"}, 2));
    assertEquals(3, Zoxqm.zoxqm_SetQMParameters(new Object[] {"-a", null}, 2));
  }

  @Test
  void libraryFailuresBecomeExceptionsWithTheirStatus() {
    int status = Natives.statusOf(() -> ZoxqmQueue.zoxqmQueue_TimedDispatch(999999, 0.0));
    assertNotEquals(0, status);
    assertEquals(Natives.statusOf(() -> ZoxqmMsg.zoxqmMsg_Reset(0, null)),
        Natives.statusOf(() -> ZoxqmMsg.zoxqmMsg_GetByteSize(0, null)));
    assertNotEquals(0, Natives.statusOf(() -> ZoxqmMsg.zoxqmMsg_Reset(0, null)));
  }

  @Test
  void fetchNativesGiveZeroWhenNothingIsParked() {
    assertEquals(0, ZoxqmListener.getDispatchedMsgHandle());
    assertEquals(0, ZoxqmVectorListener.getDispatchedMsgsHandle(new long[128]));
    assertEquals(0, ZoxqmFtMember.getDispatchedAction());
    assertEquals(0, ZoxqmFtMonitor.getActiveMembersCount());
  }

  @Test
  void aDispatchThatTimesOutReturnsAPlainEvent() {
    Object marker = ZoxqmQueue.zoxqmQueue_TimedDispatch(DEFAULT_QUEUE, 0.01);
    assertSame(ZoxqmEvent.class, marker.getClass());
  }

  @Test
  void aSignalFromAnotherThreadEndsTheWaitWithNull() throws Exception {
    long key = ZoxqmDispatcher.zoxqmDispatchable_SetThreadKey();
    assertNotEquals(0, key);
    CountDownLatch armed = new CountDownLatch(1);
    AtomicReference<Throwable> failed = new AtomicReference<>();
    Thread signaller = new Thread(() -> {
      try {
        armed.await();
        ZoxqmDispatcher.zoxqmDispatchable_Signal(DEFAULT_QUEUE, key);
      } catch (Throwable t) {
        failed.set(t);
      }
    });
    signaller.start();
    long start = System.nanoTime();
    armed.countDown();
    // Without the signal this would wait a minute: the signal may come
    // before or during the wait, and either way ends it.
    Object result = ZoxqmQueue.zoxqmQueue_TimedDispatch(DEFAULT_QUEUE, 60.0);
    long waited = System.nanoTime() - start;
    signaller.join();
    ZoxqmDispatcher.zoxqmDispatchable_ClearThreadKey(key);
    assertNull(failed.get());
    assertNull(result);
    assertTrue(waited < 50_000_000_000L, "woken only after " + waited + " ns");

    // With the key cleared, the thread dispatches normally again.
    Object marker = ZoxqmQueue.zoxqmQueue_TimedDispatch(DEFAULT_QUEUE, 0.01);
    assertSame(ZoxqmEvent.class, marker.getClass());
  }
}
