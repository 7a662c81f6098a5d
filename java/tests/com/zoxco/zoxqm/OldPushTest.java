package com.zoxco.zoxqm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/** The push model through a qmd from the build with C peer programs, and whole programs. */
class OldPushTest {
  static final ZoxqmImplC lib = new ZoxqmImplC();
  static final ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
  static final ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
  static int port;
  static int tport;
  static long probe;

  @BeforeAll
  static void start() throws ZoxqmException {
    port = Peers.startQmd(Peers.program("qmd"));
    assertNotEquals(0, port, "qmd started");
    lib.natOpenLib(8, 4, 5);
    tport = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"),
        Peers.bytes("tcp:127.0.0.1:" + port), Peers.bytes(""));
    probe = Peers.startProbe(Peers.program("qm_probe"), "tcp:127.0.0.1:" + port);
    assertNotEquals(0, probe, "qm_probe started");
  }

  @AfterAll
  static void stop() throws ZoxqmException {
    if (probe != 0) Peers.stopProbe(probe);
    if (tport != 0) tports.natDestroy(tport);
    lib.natCloseLib();
    Peers.stopQmd();
  }

  static String probe(String command, String answer) {
    assertTrue(Peers.probeCommand(probe, command));
    String line = Peers.probeWaitFor(probe, answer, 60);
    assertFalse(line.isEmpty(), "no '" + answer + "' after '" + command + "'");
    return line;
  }

  /**
   * Returns once the daemon has every subscription the transport made
   * before: it takes a client's requests in order, so a message to our own
   * inbox coming back means they are in force.
   */
  static void subscribed(int q) throws ZoxqmException {
    byte[] inbox = tports.natCreateInbox(tport);
    Recorder back = new Recorder();
    tports.natCreateListener(tport, back, q, inbox);
    tports.natSend(tport, Peers.messageBytes(0), 0, inbox, null);
    assertTrue(Recorder.dispatchUntil(q, back, 1));
    tports.natDestroyListener(tport, back, 0);
  }

  @Test
  void cPublisherToJavaListenerWithItsFourArrays() throws ZoxqmException {
    int q = queues.natCreateQueue(0);
    Recorder r = new Recorder();
    tports.natCreateListener(tport, r, q, Peers.bytes("c2j.data"));
    subscribed(q);
    probe("send c2j.data 1 100 0", "sent 100 ");
    assertTrue(Recorder.dispatchUntil(q, r, 100));
    for (int i = 0; i < 100; i++) {
      ZoxqmMsg m = r.messages.get(i);
      assertEquals(i + 1, Peers.fieldN(m.bytes));
      assertEquals("c2j.data", Peers.text(m.sendSubject));
      assertNull(m.replySubject);
      assertNotNull(m.envelope);
      for (String name : Peers.fieldNames(m.envelope).split(" ")) {
        assertFalse(Arrays.asList("data", "sub", "mtype", "return").contains(name), name);
      }
    }
    tports.natDestroyListener(tport, r, 0);
    queues.natDestroyQueue(q);
  }

  @Test
  void javaPublisherToCListener() throws ZoxqmException {
    probe("listen j2c.data loud", "listening j2c.data");
    for (int n = 1; n <= 3; n++) {
      tports.natSend(tport, Peers.messageBytes(n), 0, Peers.bytes("j2c.data"), null);
    }
    for (int n = 1; n <= 3; n++) {
      String line = Peers.probeWaitFor(probe, "msg j2c.data ", 60);
      assertTrue(line.contains("n=" + n + " "), line);
      assertTrue(line.contains("text=\"from java\""), line);
    }
  }

  /** typed_msg_peer (the C end of the current binding's tests) with its arguments after the daemon. */
  static Process typedPeer(String... args) throws java.io.IOException {
    List<String> argv = new ArrayList<>(List.of(Peers.program("typed_msg_peer"), "7600",
        "127.0.0.1", "tcp:127.0.0.1:" + port));
    argv.addAll(List.of(args));
    return new ProcessBuilder(argv).redirectError(ProcessBuilder.Redirect.INHERIT).start();
  }

  /**
   * The message of every field type crosses the four arrays intact and in
   * order both ways: rebuilt from bytes by natSend to a C receiver that
   * checks each, and from a C sender checked from the arrays that reached
   * invoke. (300 each way: this message takes the push model about 10 ms
   * under -Xcheck:jni on a loaded machine.)
   */
  @Test
  void everyFieldTypeCrossesBothWaysWithTheTypedPeer() throws Exception {
    final int count = 300;
    Process c = typedPeer("recv", "typed.j2c", "" + count);
    try (BufferedReader out = new BufferedReader(
             new InputStreamReader(c.getInputStream(), StandardCharsets.UTF_8))) {
      assertEquals("ready", out.readLine());
      for (int n = 1; n <= count; n++) {
        tports.natSend(tport, Peers.allTypesBytes(n), 0, Peers.bytes("typed.j2c"), null);
      }
      assertEquals("received " + count + " 0 0", out.readLine());
    }
    assertTrue(c.waitFor(60, TimeUnit.SECONDS));
    assertEquals(0, c.exitValue());

    int q = queues.natCreateQueue(0);
    Recorder r = new Recorder();
    tports.natCreateListener(tport, r, q, Peers.bytes("typed.c2j"));
    subscribed(q);
    Process s = typedPeer("send", "typed.c2j", "" + count);
    assertTrue(Recorder.dispatchUntil(q, r, count), "received " + r.count());
    assertTrue(s.waitFor(60, TimeUnit.SECONDS));
    assertEquals(0, s.exitValue());
    List<String> problems = new ArrayList<>();
    for (int i = 0; i < count; i++) {
      ZoxqmMsg m = r.messages.get(i);
      String check = Peers.checkAllTypes(m.bytes);
      if (!check.equals((i + 1) + " ")) problems.add(check);
      if (!Peers.text(m.sendSubject).equals("typed.c2j")) problems.add(i + ": " + Peers.text(m.sendSubject));
    }
    assertEquals(List.of(), problems);
    tports.natDestroyListener(tport, r, 0);
    queues.natDestroyQueue(q);
  }

  @Test
  void requestGetsItsReplyOrNullOnTimeOut() throws ZoxqmException {
    probe("serve svc.echo", "serving svc.echo");
    Object reply = tports.natSendRequest(tport, Peers.messageBytes(41), 0,
        Peers.bytes("svc.echo"), 30);
    ZoxqmMsg m = (ZoxqmMsg) reply;
    assertNotNull(m);
    assertEquals(41, Peers.fieldN(m.bytes));
    assertNull(m.envelope, "a reply crosses without envelope");
    assertNull(tports.natSendRequest(tport, Peers.messageBytes(1), 0,
        Peers.bytes("svc.nobody"), 0.2));
  }

  @Test
  void acceptedCircuitCarriesRequestsBothWays() throws Exception {
    long peer = Peers.startProbe(Peers.program("vc_peer"), "tcp:127.0.0.1:" + port);
    assertNotEquals(0, peer, "vc_peer started");
    try {
      // An id of four different bytes: the order of each shows.
      assertTrue(Peers.skipIdsTo(0x01020303));
      byte[] accepted = tports.natCreateAcceptVc(tport);
      assertTrue(accepted.length > 4);
      // The id, most significant byte first, then the connect subject.
      assertEquals(List.of(1, 2, 3, 4),
          List.of((int) accepted[0], (int) accepted[1], (int) accepted[2], (int) accepted[3]));
      int circuit = 0x01020304;
      String subject = Peers.text(Arrays.copyOfRange(accepted, 4, accepted.length));
      assertFalse(subject.contains("\0"));
      assertTrue(Peers.probeCommand(peer, "connect " + subject));
      assertEquals("connecting 0", Peers.probeWaitFor(peer, "connecting", 60));
      tports.natWaitForVcConnection(circuit, 60);
      // Java to C and back.
      assertTrue(Peers.probeCommand(peer, "serve"));
      assertEquals("serving", Peers.probeWaitFor(peer, "serv", 60));
      ZoxqmMsg reply = (ZoxqmMsg) tports.natSendRequest(circuit, Peers.messageBytes(1001), 0,
          Peers.bytes("svc.echo"), 30);
      assertNotNull(reply);
      assertEquals(1001, Peers.fieldN(reply.bytes));
      // C to Java, answered by a send to the request's reply subject.
      int q = queues.natCreateQueue(0);
      Recorder r = new Recorder();
      tports.natCreateListener(circuit, r, q, Peers.bytes("svc.echo"));
      assertTrue(Peers.probeCommand(peer, "request 7 30"));
      assertTrue(Recorder.dispatchUntil(q, r, 1));
      ZoxqmMsg request = r.messages.get(0);
      assertEquals(7, Peers.fieldN(request.bytes));
      assertNotNull(request.replySubject);
      tports.natSend(circuit, Peers.messageBytes(7), 0, request.replySubject, null);
      assertEquals("replied 7 0", Peers.probeWaitFor(peer, "replied", 60));
      tports.natDestroyListener(circuit, r, 0);
      tports.natDestroy(circuit);
      queues.natDestroyQueue(q);
    } finally {
      Peers.stopProbe(peer);
    }
  }

  /** A JVM running OldMain; its output lines as they come. */
  static final class Program {
    final Process process;
    final BlockingQueue<String> lines = new LinkedBlockingQueue<>();
    final List<String> errors = new ArrayList<>();
    final Thread errReader;

    Program(String... args) throws Exception {
      List<String> command = new ArrayList<>(List.of(
          System.getProperty("java.home") + File.separator + "bin" + File.separator + "java",
          "-Xcheck:jni", "-XX:+UseSerialGC", "-XX:TieredStopAtLevel=1",
          "-Djava.library.path=" + System.getProperty("java.library.path"),
          "-cp", System.getProperty("zoxqm.test.classpath"), "com.zoxco.zoxqm.OldMain"));
      command.addAll(List.of(args));
      process = new ProcessBuilder(command).start();
      Thread out = new Thread(() -> read(process.getInputStream(), lines));
      out.setDaemon(true);
      out.start();
      errReader = new Thread(() -> {
        BlockingQueue<String> sink = new LinkedBlockingQueue<>();
        read(process.getErrorStream(), sink);
        synchronized (errors) {
          errors.addAll(sink);
        }
      });
      errReader.setDaemon(true);
      errReader.start();
    }

    static void read(java.io.InputStream in, BlockingQueue<String> into) {
      try (BufferedReader r = new BufferedReader(new InputStreamReader(in, StandardCharsets.UTF_8))) {
        for (String line; (line = r.readLine()) != null; ) into.add(line);
      } catch (java.io.IOException e) {
        into.add("read failed: " + e);
      }
    }

    String next(double seconds) throws InterruptedException {
      return lines.poll((long) (seconds * 1000), TimeUnit.MILLISECONDS);
    }

    List<String> errorLines() throws InterruptedException {
      errReader.join(60_000);
      synchronized (errors) {
        return new ArrayList<>(errors);
      }
    }

    /** Exit status, or a thread dump in the failure when the JVM is still there after s. */
    int exit(double seconds) throws Exception {
      if (process.waitFor((long) (seconds * 1000), TimeUnit.MILLISECONDS)) return process.exitValue();
      Process jstack = new ProcessBuilder(System.getProperty("java.home") + "/bin/jstack",
          String.valueOf(process.pid())).redirectErrorStream(true).start();
      String dump = new String(jstack.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
      process.destroyForcibly();
      throw new AssertionError("JVM still running " + seconds + " s after main returned:\n" + dump);
    }
  }

  static void assertNoJniWarnings(List<String> errors) {
    for (String line : errors) {
      assertFalse(line.contains("WARNING") || line.contains("FATAL ERROR"), line);
    }
  }

  @Test
  void invokeThatThrowsEveryTimeIsPrintedAndClearedAndDispatchGoesOn() throws Exception {
    Program p = new Program("throw", "10000");
    String calls = p.next(120);
    assertEquals("calls 10000", calls);
    assertEquals(0, p.exit(60));
    List<String> errors = p.errorLines();
    assertNoJniWarnings(errors);
    long printed = errors.stream().filter(l -> l.contains("thrown by invoke")).count();
    assertEquals(10000, printed, "each exception printed once");
  }

  @Test
  void programExitsNormallyAfterLibraryThreadsCalledIntoJava() throws Exception {
    Program p = new Program("exit", String.valueOf(port), "100");
    assertEquals("listening", p.next(60));
    String line = null;
    for (int batch = 0; line == null && batch < 60; batch++) {
      probe("send exit.data 0 100 0", "sent 100 ");
      line = p.next(1);
    }
    assertEquals("returned", line);
    assertEquals(0, p.exit(10));
    assertNoJniWarnings(p.errorLines());
  }
}
