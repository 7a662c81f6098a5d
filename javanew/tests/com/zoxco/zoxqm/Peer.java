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
    String path = System.getProperty("zoxqm.test." + program);
    if (path == null) throw new IllegalStateException("no property zoxqm.test." + program);
    List<String> argv = new ArrayList<>();
    argv.add(path);
    argv.addAll(List.of(args));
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
    String d = System.getProperty("zoxqm.test.daemon");
    if (d == null) throw new IllegalStateException("no property zoxqm.test.daemon");
    return d;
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
      seen.add(line);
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
