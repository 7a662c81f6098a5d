// Test helpers of the secure link layer: certificates and keys made once
// per test program in a scratch directory (never committed key material),
// and `openssl s_server` on a free loopback port.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"

namespace zoxqm::ssl::testing {

namespace fs = std::filesystem;
using qmtest::ChildProcess;
using qmtest::runProgram;

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Certificates and keys, made once per test program.
class Certs {
 public:
  Certs() {
    char tmpl[] = "/tmp/qmsd_certs.XXXXXX";
    dir_ = mkdtemp(tmpl);
    selfSigned("daemon");
    selfSigned("other");
    selfSigned("client");
    // The client key encrypted, then PEM text: certificate, key, two CAs.
    ok_ = ok_ && run({"openssl", "pkey", "-in", path("client.key"), "-aes256", "-passout",
                      "pass:" + passPhrase(), "-out", path("client.enc")});
    writeFile(dir_ / "client_full.pem",
              readFile(dir_ / "client.crt") + readFile(dir_ / "client.enc") +
                  readFile(dir_ / "daemon.crt") + readFile(dir_ / "other.crt"));
    writeFile(dir_ / "cat.pem", readFile(dir_ / "other.crt") + readFile(dir_ / "daemon.crt"));
    ok_ = ok_ && run({"openssl", "pkcs12", "-export", "-in", path("client.crt"), "-inkey",
                      path("client.key"), "-certfile", path("cat.pem"), "-passout",
                      "pass:" + passPhrase(), "-out", path("client.p12")});
    // The daemon's certificate with one signature byte changed.
    ok_ = ok_ && run({"openssl", "x509", "-in", path("daemon.crt"), "-outform", "DER", "-out",
                      path("daemon.der")});
    std::string der = readFile(dir_ / "daemon.der");
    if (der.size() > 10) der[der.size() - 5] = static_cast<char>(der[der.size() - 5] ^ 0x01);
    writeFile(dir_ / "flipped.der", der);
    ok_ = ok_ && run({"openssl", "x509", "-inform", "DER", "-in", path("flipped.der"), "-out",
                      path("flipped.crt")});
    // The daemon's key in certificates out of their validity.
    outOfDate("expired", "20200101000000Z", "20200102000000Z");
    outOfDate("future", "20990101000000Z", "20990102000000Z");
  }
  ~Certs() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ok() const { return ok_; }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  std::string text(const std::string& name) const { return readFile(dir_ / name); }
  static std::string passPhrase() { return "made-for-this-run"; }

 private:
  static bool run(const std::vector<std::string>& argv) {
    return runProgram(argv, 60).exitedWith(0);
  }
  // A self-signed certificate of the daemon's key valid only from..until.
  void outOfDate(const std::string& name, const std::string& from, const std::string& until) {
    const fs::path ca = dir_ / ("ca_" + name);
    fs::create_directories(ca);
    writeFile(ca / "index.txt", "");
    writeFile(ca / "serial", "01\n");
    writeFile(ca / "ca.cnf",
              "[ ca ]\ndefault_ca = own\n[ own ]\ndatabase = " + (ca / "index.txt").string() +
                  "\nnew_certs_dir = " + ca.string() + "\nserial = " + (ca / "serial").string() +
                  "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                  "[ any ]\ncommonName = supplied\n");
    ok_ = ok_ && run({"openssl", "req", "-new", "-key", path("daemon.key"), "-subj", "/CN=daemon",
                      "-out", (ca / "req.csr").string()});
    ok_ = ok_ && run({"openssl", "ca", "-batch", "-config", (ca / "ca.cnf").string(), "-selfsign",
                      "-keyfile", path("daemon.key"), "-in", (ca / "req.csr").string(),
                      "-startdate", from, "-enddate", until, "-out", path(name + ".crt")});
  }
  void selfSigned(const std::string& name) {
    ok_ = ok_ && run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=" + name, "-days", "2",
                      "-keyout", path(name + ".key"), "-out", path(name + ".crt")});
  }
  fs::path dir_;
  bool ok_ = true;
};

inline const Certs& certs() {
  static Certs c;
  return c;
}

// `openssl s_server` on a free loopback port for one connection.
class TlsServer {
 public:
  explicit TlsServer(const std::string& certName, std::vector<std::string> extra = {}) {
    // Line-buffered, so that what it prints about its commands shows at once.
    std::vector<std::string> argv = {"stdbuf",   "-oL",
                                     "openssl",  "s_server",
                                     "-accept",  "127.0.0.1:0",
                                     "-cert",    certs().path(certName + ".crt"),
                                     "-key",     certs().path(keyOf(certName) + ".key"),
                                     "-naccept", "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = std::make_unique<ChildProcess>(argv);
    std::string line;
    while (child_->readLine(&line, 30)) {
      if (line.rfind("ACCEPT", 0) == 0) {
        port_ = atoi(line.substr(line.rfind(':') + 1).c_str());
        break;
      }
    }
  }
  // The key of a certificate: the changed and out-of-date ones are the
  // daemon's.
  static std::string keyOf(const std::string& cert) {
    return cert == "flipped" || cert == "expired" || cert == "future" ? "daemon" : cert;
  }
  int port() const { return port_; }
  std::string spec() const { return "ssl:127.0.0.1:" + std::to_string(port_); }
  // Waits until what it printed holds `needle` (the client must not close
  // first: a close with unread bytes resets the connection, and s_server
  // may then lose what it had not read yet).
  bool saw(const std::string& needle, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::string line;
    while ((seen_ + child_->restOfOutput()).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (child_->readLine(&line, 0.2)) seen_ += line + "\n";
    }
    return true;
  }
  // Types a line on its terminal: text for the client, or one of its
  // commands ("r" renegotiate, "k" key update, "P" plaintext on the TCP
  // connection, ...).
  bool type(const std::string& line) { return child_->writeLine(line); }
  // Ends it at once: the connection closes without a TLS close.
  void kill() { ::kill(child_->pid(), SIGKILL); }
  // Everything it printed after the port, once it ended.
  std::string output() {
    child_->closeStdin();
    child_->wait(30);
    return seen_ + child_->restOfOutput();
  }
  // The same without its session block, whose random base64 can hold any
  // short text: what the peer sent and the server's own lines, for a test
  // that looks for text that must not have come.
  std::string outputBesidesSession() {
    std::string out = output();
    const std::string begin = "-----BEGIN SSL SESSION PARAMETERS-----";
    const std::string end = "-----END SSL SESSION PARAMETERS-----";
    for (size_t from = out.find(begin); from != std::string::npos; from = out.find(begin, from)) {
      const size_t to = out.find(end, from);
      out.erase(from, to == std::string::npos ? std::string::npos : to + end.size() - from);
    }
    return out;
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  int port_ = 0;
  std::string seen_;
};

}  // namespace zoxqm::ssl::testing
