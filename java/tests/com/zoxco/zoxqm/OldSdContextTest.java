package com.zoxco.zoxqm;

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

/** The credential natives of the older binding's secure form (libzoxqmjsd64). */
class OldSdContextTest {
  static final int INVALID_ARG = 3;
  static final int INVALID_FILE = 72;

  @TempDir static Path dir;
  static byte[] certWithKey;
  static byte[] p12;
  static byte[] cert;

  @BeforeAll
  static void load() throws Exception {
    assertEquals("zoxqmjsd64", System.getProperty("zoxqm.jni.library"));
    new ZoxqmImplC().natOpenLib(8, 4, 5);
    // A certificate with its key, encrypted with the pass phrase "secret",
    // as PEM text and as PKCS#12.
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-keyout", "key.pem", "-out", "crt.pem", "-passout", "pass:secret", "-subj", "/CN=old",
        "-days", "1");
    run("openssl", "pkcs12", "-export", "-in", "crt.pem", "-inkey", "key.pem", "-passin",
        "pass:secret", "-passout", "pass:secret", "-out", "c.p12");
    cert = Files.readAllBytes(dir.resolve("crt.pem"));
    byte[] key = Files.readAllBytes(dir.resolve("key.pem"));
    certWithKey = Arrays.copyOf(cert, cert.length + key.length);
    System.arraycopy(key, 0, certWithKey, cert.length, key.length);
    p12 = Files.readAllBytes(dir.resolve("c.p12"));
  }

  static void run(String... argv) throws Exception {
    Process p = new ProcessBuilder(argv).directory(dir.toFile())
        .redirectErrorStream(true).redirectOutput(ProcessBuilder.Redirect.DISCARD).start();
    assertTrue(p.waitFor(60, TimeUnit.SECONDS) && p.exitValue() == 0, String.join(" ", argv));
  }

  @Test
  void eachCredentialCallPassesItsBytesAndStatus() {
    byte[] user = Peers.bytes("old.user");
    byte[] pw = Peers.bytes("pw");
    byte[] secret = Peers.bytes("secret");
    byte[] wrong = Peers.bytes("wrong");
    byte[] ssl = Peers.bytes("ssl:127.0.0.1:7500");
    byte[] half = Arrays.copyOf(p12, p12.length / 2);
    record Case(String what, int status, Peers.Call call) {}
    List<Case> cases = List.of(
        new Case("user and password", 0,
            () -> ZoxqmSdContext.natSetUserNameWithPassword(user, pw)),
        new Case("an empty password", 0,
            () -> ZoxqmSdContext.natSetUserNameWithPassword(user, new byte[0])),
        new Case("an empty user", INVALID_ARG,
            () -> ZoxqmSdContext.natSetUserNameWithPassword(new byte[0], pw)),
        new Case("no user", INVALID_ARG,
            () -> ZoxqmSdContext.natSetUserNameWithPassword(null, pw)),
        new Case("PEM with the right pass phrase", 0,
            () -> ZoxqmSdContext.natSetUserCertWithKey(certWithKey, secret)),
        new Case("PEM with a wrong pass phrase", INVALID_FILE,
            () -> ZoxqmSdContext.natSetUserCertWithKey(certWithKey, wrong)),
        new Case("PKCS#12 with the right pass phrase", 0,
            () -> ZoxqmSdContext.natSetUserCertWithKeyBin(p12, secret)),
        new Case("PKCS#12 with a wrong pass phrase", INVALID_FILE,
            () -> ZoxqmSdContext.natSetUserCertWithKeyBin(p12, wrong)),
        new Case("PKCS#12 cut short", INVALID_FILE,
            () -> ZoxqmSdContext.natSetUserCertWithKeyBin(half, secret)),
        new Case("a daemon certificate pinned", 0,
            () -> ZoxqmSdContext.natSetDaemonCert(ssl, cert)),
        new Case("a daemon certificate for any daemon", 0,
            () -> ZoxqmSdContext.natSetDaemonCert(null, cert)),
        new Case("a daemon name not beginning ssl:", INVALID_ARG,
            () -> ZoxqmSdContext.natSetDaemonCert(user, cert)),
        new Case("a daemon certificate that is none", INVALID_FILE,
            () -> ZoxqmSdContext.natSetDaemonCert(ssl, pw)));
    List<String> wrongs = new ArrayList<>();
    for (Case c : cases) {
      int got = Peers.status(c.call());
      if (got != c.status()) wrongs.add(c.what() + ": " + got + ", not " + c.status());
    }
    assertEquals(List.of(), wrongs);
  }

  @Test
  void aProgramLogsInToQmsdWithAPasswordOrACertificate() throws Exception {
    int port = Peers.startQmsd(Peers.program("qmsd"));
    assertNotEquals(0, port, "qmsd started");
    try {
      byte[] daemon = Peers.bytes("ssl:127.0.0.1:" + port);
      ZoxqmSdContext.natSetDaemonCert(daemon,
          Files.readAllBytes(Path.of(Peers.qmsdFile("daemon.pem"))));
      byte[] carolPem = Files.readAllBytes(Path.of(Peers.qmsdFile("carol.pem")));
      byte[] carolP12 = Files.readAllBytes(Path.of(Peers.qmsdFile("carol.p12")));
      record Login(String what, Peers.Call credential, int status) {}
      // The refused one last: a failed log-in slows the next from its address.
      List<Login> logins = List.of(
          new Login("alice with her password", () -> ZoxqmSdContext.natSetUserNameWithPassword(
              Peers.bytes("alice"), Peers.bytes("pw-alice")), 0),
          new Login("carol with her certificate and key",
              () -> ZoxqmSdContext.natSetUserCertWithKey(carolPem, new byte[0]), 0),
          new Login("carol with her PKCS#12", () -> ZoxqmSdContext.natSetUserCertWithKeyBin(
              carolP12, Peers.bytes("made-for-this-test")), 0),
          new Login("alice with a wrong password", () -> ZoxqmSdContext.natSetUserNameWithPassword(
              Peers.bytes("alice"), Peers.bytes("wrong")), 27));
      List<String> wrongs = new ArrayList<>();
      for (Login l : logins) {
        int set = Peers.status(l.credential());
        int got = set != 0 ? -set : Peers.status(() -> roundTrip(daemon));
        if (got != l.status()) wrongs.add(l.what() + ": " + got + ", not " + l.status());
      }
      assertEquals(List.of(), wrongs);
      assertTrue(Peers.qmsdLogged("User [NULL] Cert [/CN=carol] authentication=succeeded"));
    } finally {
      Peers.stopQmsd();
    }
  }

  /** Connects to the daemon and gets a message of its own back through it. */
  static void roundTrip(byte[] daemon) throws ZoxqmException {
    ZoxqmImplTPortC tports = new ZoxqmImplTPortC();
    ZoxqmImplQueueC queues = new ZoxqmImplQueueC();
    int t = tports.natCreate(Peers.bytes("7600"), Peers.bytes("127.0.0.1"), daemon,
        Peers.bytes(""));
    int q = queues.natCreateQueue(0);
    try {
      byte[] inbox = tports.natCreateInbox(t);
      Recorder back = new Recorder();
      tports.natCreateListener(t, back, q, inbox);
      tports.natSend(t, Peers.messageBytes(7), 0, inbox, null);
      assertTrue(Recorder.dispatchUntil(q, back, 1));
      assertEquals(7, Peers.fieldN(back.messages.get(0).bytes));
      tports.natDestroyListener(t, back, 0);
    } finally {
      queues.natDestroyQueue(q);
      tports.natDestroy(t);
    }
  }
}
