package com.zoxco.zoxqm;

import static com.zoxco.zoxqm.Natives.bytes;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The credential natives of the secure form (libzoxqmnativesd64). */
class SdContextTest {
  private static final int INVALID_ARG = 3;
  private static final int INVALID_FILE = 72;

  @TempDir static Path dir;
  private static byte[] certWithKey;
  private static byte[] p12;
  private static byte[] cert;

  @BeforeAll
  static void load() throws Exception {
    System.loadLibrary("zoxqmnativesd64");
    assertEquals(0, Zoxqm.zoxqm_InitializeNative());
    assertEquals(0, Zoxqm.zoxqm_Open());
    // A certificate with its key, encrypted with the pass phrase "secret",
    // as PEM text and as PKCS#12.
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", "key.pem", "-out", "crt.pem", "-passout", "pass:secret", "-subj", "/CN=java",
        "-days", "1");
    run("openssl", "pkcs12", "-export", "-in", "crt.pem", "-inkey", "key.pem", "-passin",
        "pass:secret", "-passout", "pass:secret", "-out", "c.p12");
    cert = Files.readAllBytes(dir.resolve("crt.pem"));
    byte[] key = Files.readAllBytes(dir.resolve("key.pem"));
    certWithKey = Arrays.copyOf(cert, cert.length + key.length);
    System.arraycopy(key, 0, certWithKey, cert.length, key.length);
    p12 = Files.readAllBytes(dir.resolve("c.p12"));
  }

  private static void run(String... argv) throws Exception {
    Process p = new ProcessBuilder(argv).directory(dir.toFile())
        .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
    assertTrue(p.waitFor(60, TimeUnit.SECONDS) && p.exitValue() == 0, String.join(" ", argv));
  }

  private static int status(Runnable call) {
    try {
      call.run();
      return 0;
    } catch (ZoxqmException e) {
      return e.getStatus();
    }
  }

  @Test
  void eachCredentialCallPassesItsBytesAndStatus() {
    byte[] user = bytes("java.user");
    byte[] pw = bytes("pw");
    byte[] secret = bytes("secret");
    byte[] wrong = bytes("wrong");
    byte[] ssl = bytes("ssl:127.0.0.1:7500");
    record Case(String what, int status, Runnable call) {}
    List<Case> cases = List.of(
        new Case("user and password", 0,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(user, user.length, pw,
                pw.length)),
        new Case("an empty password", 0,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(user, user.length, pw,
                0)),
        new Case("an empty user", INVALID_ARG,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(user, 0, pw, pw.length)),
        new Case("a password length past the array", INVALID_ARG,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(user, user.length, pw,
                pw.length + 1)),
        new Case("PEM with the right pass phrase", 0,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKey(certWithKey,
                certWithKey.length, secret, secret.length)),
        new Case("PEM with a wrong pass phrase", INVALID_FILE,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKey(certWithKey,
                certWithKey.length, wrong, wrong.length)),
        new Case("PKCS#12 with the right pass phrase", 0,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKeyBin(p12, p12.length, secret,
                secret.length)),
        new Case("PKCS#12 with a wrong pass phrase", INVALID_FILE,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKeyBin(p12, p12.length, wrong,
                wrong.length)),
        new Case("PKCS#12 passed shorter than its array", INVALID_FILE,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKeyBin(p12, p12.length / 2,
                secret, secret.length)),
        new Case("a daemon certificate pinned", 0,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetDaemonCert(ssl, ssl.length, cert,
                cert.length)),
        new Case("a daemon name not beginning ssl:", INVALID_ARG,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetDaemonCert(user, user.length, cert,
                cert.length)),
        new Case("a daemon certificate that is none", INVALID_FILE,
            () -> ZoxqmSdContext.zoxqmSecureDaemon_SetDaemonCert(ssl, ssl.length, pw, pw.length)));
    List<String> wrongs = new ArrayList<>();
    for (Case c : cases) {
      int got = status(c.call());
      if (got != c.status()) wrongs.add(c.what() + ": " + got + ", not " + c.status());
    }
    assertEquals(List.of(), wrongs);
  }

  @Test
  void aProgramLogsInToQmsdWithAPasswordOrACertificate() throws Exception {
    int port = CReference.startQmsd(System.getProperty("zoxqm.test.qmsd"));
    assertNotEquals(0, port, "qmsd started");
    try {
      String daemon = "ssl:127.0.0.1:" + port;
      byte[] name = bytes(daemon);
      byte[] pin = Files.readAllBytes(Path.of(CReference.qmsdFile("daemon.pem")));
      ZoxqmSdContext.zoxqmSecureDaemon_SetDaemonCert(name, name.length, pin, pin.length);
      byte[] carolPem = Files.readAllBytes(Path.of(CReference.qmsdFile("carol.pem")));
      byte[] carolP12 = Files.readAllBytes(Path.of(CReference.qmsdFile("carol.p12")));
      byte[] alice = bytes("alice");
      byte[] right = bytes("pw-alice");
      byte[] wrong = bytes("wrong");
      byte[] phrase = bytes("made-for-this-test");
      record Login(String what, Runnable credential, int status) {}
      // The refused one last: a failed log-in slows the next from its address.
      List<Login> logins = List.of(
          new Login("alice with her password",
              () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(alice, alice.length,
                  right, right.length), 0),
          new Login("carol with her certificate and key",
              () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKey(carolPem,
                  carolPem.length, null, 0), 0),
          new Login("carol with her PKCS#12",
              () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserCertWithKeyBin(carolP12,
                  carolP12.length, phrase, phrase.length), 0),
          new Login("alice with a wrong password",
              () -> ZoxqmSdContext.zoxqmSecureDaemon_SetUserNameWithPassword(alice, alice.length,
                  wrong, wrong.length), 27));
      List<String> wrongs = new ArrayList<>();
      for (Login l : logins) {
        int set = status(l.credential());
        int got = set != 0 ? -set : status(() -> roundTrip(daemon));
        if (got != l.status()) wrongs.add(l.what() + ": " + got + ", not " + l.status());
      }
      assertEquals(List.of(), wrongs);
    } finally {
      CReference.stopQmsd();
    }
  }

  /** Connects to the daemon and gets a message of its own back through it. */
  private static void roundTrip(String daemon) {
    int transport = TransportKit.create("7600", "127.0.0.1", daemon);
    int queue = ZoxqmQueue.zoxqmQueue_Create();
    try {
      TransportKit.sync(transport, queue);
    } finally {
      ZoxqmQueue.zoxqmQueue_Destroy(queue);
      ZoxqmTransport.zoxqmTransport_Destroy(transport);
    }
  }
}
