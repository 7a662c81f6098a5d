// A bare HTTPS client for the administration's tests, written on OpenSSL's
// own calls (not on the daemon's filter): TLS 1.2 or later to
// 127.0.0.1:port, the server's certificate taken as it comes (the tests
// compare it themselves), then exactly the bytes it is given, and the
// answer read until the server closes.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <string>

#include "http_client.hpp"

namespace qmtest {

struct HttpsAnswer {
  bool handshake = false;      // TLS was set up
  std::string certificatePem;  // the server's certificate
  std::string bytes;           // everything read
  bool closed = false;         // the server closed (false: the read failed or timed out)
};

inline HttpsAnswer httpsExchange(int port, const std::string& request, double seconds = 60) {
  HttpsAnswer a;
  const int fd = connectHttp(port, seconds);
  if (fd < 0) return a;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  if (ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    ssl = SSL_new(ctx);
  }
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    a.handshake = true;
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      BIO* bio = BIO_new(BIO_s_mem());
      char* text = nullptr;
      if (bio != nullptr && PEM_write_bio_X509(bio, cert) == 1) {
        const long n = BIO_get_mem_data(bio, &text);
        a.certificatePem.assign(text, static_cast<size_t>(n));
      }
      BIO_free(bio);
      X509_free(cert);
    }
    bool sent = true;
    for (size_t at = 0; sent && at < request.size();) {
      const int n = SSL_write(ssl, request.data() + at, static_cast<int>(request.size() - at));
      sent = n > 0;
      if (sent) at += static_cast<size_t>(n);
    }
    char buf[65536];
    for (;;) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n > 0) {
        a.bytes.append(buf, static_cast<size_t>(n));
        continue;
      }
      // A close without close_notify counts as closed too.
      const int e = SSL_get_error(ssl, n);
      a.closed = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ||
                 (e == SSL_ERROR_SSL &&
                  ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
      break;
    }
  }
  ERR_clear_error();
  if (ssl != nullptr) SSL_free(ssl);
  if (ctx != nullptr) SSL_CTX_free(ctx);
  close(fd);
  return a;
}

}  // namespace qmtest
