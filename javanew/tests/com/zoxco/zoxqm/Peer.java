package com.zoxco.zoxqm;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * A C program of the build run beside the JVM (named by the property
 * zoxqm.test.<program>): lines of its standard output as they come, commands
 * to its standard input. Standard error goes to the test's output.
 */
final class Peer implements AutoCloseable {
  private static final String EOF = "\u0000eof";
  private final Process process;
  private final Writer in;
  private final LinkedBlockingQueue<String> lines = new LinkedBlockingQueue<>();
  private final List<String> seen = new ArrayList<>();

  Peer(String program, String... args) throws IOException {
    this(List.of(), program, args);
  }

  /**
   * The program on the other host (the namespace named by the property
   * zoxqm.test.peer_host), beside that host's daemon: its socket directory
   * (zoxqm.test.peer_ipc_dir) in the environment.
   */
  static Peer onPeerHost(String program, String... args) throws IOException {
    return new Peer(List.of("ip", "netns", "exec", property("peer_host"), "env",
        "ZOXQM_IPC_DIR=" + property("peer_ipc_dir")), program, args);
  }

  private Peer(List<String> prefix, String program, String... args) throws IOException {
    this(argv(prefix, property(program), args));
  }

  /**
   * A program of the tests' own in a JVM of its own, with the test's
   * classpath (the property zoxqm.test.classpath), natives and JNI checks:
   * a process the test can kill.
   */
  static Peer jvm(String mainClass, String... args) throws IOException {
    String java = System.getProperty("java.home") + "/bin/java";
    return new Peer(argv(List.of(java, "-Xcheck:jni", "-XX:+UseSerialGC",
                             "-XX:TieredStopAtLevel=1",
                             "-Djava.library.path=" + System.getProperty("java.library.path"),
                             "-Dzoxqm.test.daemon=" + daemon(), "-cp", property("classpath")),
        mainClass, args));
  }

  private static List<String> argv(List<String> prefix, String program, String... args) {
    List<String> argv = new ArrayList<>(prefix);
    argv.add(program);
    argv.addAll(List.of(args));
    return argv;
  }

  private Peer(List<String> argv) throws IOException {
    process = new ProcessBuilder(argv).redirectError(ProcessBuilder.Redirect.INHERIT).start();
    in = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.UTF_8);
    Thread reader = new Thread(() -> {
      try (BufferedReader r = new BufferedReader(
               new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
        for (String line; (line = r.readLine()) != null;) lines.add(line);
      } catch (IOException e) {
        // the process ended
      }
      lines.add(EOF);
    });
    reader.setDaemon(true);
    reader.start();
  }

  /** The daemon all transports of the test use. */
  static String daemon() {
    return property("daemon");
  }

  /** The property zoxqm.test.<name>, which the test cannot run without. */
  static String property(String name) {
    String value = System.getProperty("zoxqm.test." + name);
    if (value == null) throw new IllegalStateException("no property zoxqm.test." + name);
    return value;
  }

  void send(String command) throws IOException {
    in.write(command + "\n");
    in.flush();
  }

  /** The next line starting with `prefix` (others are kept in seen()); fails after 60 s or at the end. */
  String waitFor(String prefix) throws InterruptedException {
    while (true) {
      String line = lines.poll(60, TimeUnit.SECONDS);
      if (line == null || line.equals(EOF)) {
        throw new AssertionError("no line \"" + prefix + "...\" from the peer; it said " + seen);
      }
      if (line.startsWith(prefix)) return line;
      synchronized (this) {
        seen.add(line);
      }
    }
  }

  /**
   * The next line starting with `prefix` within `seconds`, or null (others
   * are kept in seen()); fails at the end.
   */
  String poll(String prefix, double seconds) throws InterruptedException {
    long end = System.nanoTime() + (long) (seconds * 1e9);
    while (true) {
      String line = lines.poll(Math.max(0, end - System.nanoTime()), TimeUnit.NANOSECONDS);
      if (line == null) return null;
      if (line.equals(EOF)) throw new AssertionError("the peer ended; it said " + seen());
      if (line.startsWith(prefix)) return line;
      synchronized (this) {
        seen.add(line);
      }
    }
  }

  /** The lines passed over so far. */
  synchronized List<String> seen() {
    return new ArrayList<>(seen);
  }

  /** Every further line until the program ends. */
  List<String> rest() throws InterruptedException {
    List<String> out = new ArrayList<>();
    while (true) {
      String line = lines.poll(60, TimeUnit.SECONDS);
      if (line == null || line.equals(EOF)) return out;
      out.add(line);
    }
  }

  int exitCode() throws InterruptedException {
    if (!process.waitFor(60, TimeUnit.SECONDS)) throw new AssertionError("the peer did not end");
    return process.exitValue();
  }

  /** SIGKILL: nothing of the program's own shutdown runs. Returns once it is gone. */
  void kill() throws InterruptedException {
    process.destroyForcibly();
    if (!process.waitFor(60, TimeUnit.SECONDS)) throw new AssertionError("not gone after SIGKILL");
  }

  @Override
  public void close() {
    try {
      in.close();
    } catch (IOException e) {
      // already gone
    }
    try {
      if (!process.waitFor(5, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    } catch (InterruptedException e) {
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
  }
}
