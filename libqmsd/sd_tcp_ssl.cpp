// The SSL socket filter: per-socket TLS state, the handshake run without
// blocking as preempt callbacks, the credential-token exchange, and the
// send and receive hooks through TLS. See sd_tcp_ssl.h.
//
// Only the stream socket's exported calls are used, so this code also
// works from libzoxqmsd64.so, which takes them from the process.

#include "libqmsd/sd_tcp_ssl.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "libqm/platform/derror.h"
#include "libqmsd/sd_token.hpp"

namespace {

using zoxqm::ssl::kMaxToken;

enum SslState {
  ZOXQMSSL_CONNECTING = 0,
  ZOXQMSSL_ACCEPTING = 1,
  ZOXQMSSL_SEND_PASSWD = 2,
  ZOXQMSSL_RECV_PASSWD = 3,
  ZOXQMSSL_CONNECTED = 4
};

constexpr int kFlavors = 3;
// The longest a credential query or a token release waits for the
// handshake: the connect limit (tests shorten it).
std::atomic<double> g_handshakeWait{60.0};
constexpr size_t kReadAhead = 131072;  // bytes OpenSSL reads from the socket at once
// Records a send makes are gathered in a buffer in front of the socket and
// leave three at a time (16 KiB of plaintext each, with header and tag)
// rather than one write per record. A larger buffer (a whole 128 KiB send
// per write) measured slower: the receiver then waits idle while the
// sender encrypts, where three records keep both sides busy.
constexpr int kWriteBuffer = 3 * (16384 + 22);

struct Flavor {
  zoxqmSSL_status initStatus = ZOXQMSSL_NOT_INITIALIZED;
  SSL_CTX* ctx = nullptr;
  unsigned char* token = nullptr;  // kMaxToken bytes when set
  zoxqm_u32 token_len = 0;
  X509* user_cert = nullptr;
  EVP_PKEY* user_pkey = nullptr;
  bool allow_passwd = false;
};

// Why the socket is shunted: a write that must first read, a read that
// must first write, or plaintext left inside TLS after a read (write
// readiness, which comes at once, then runs the reader again).
enum Shunt { kNoShunt, kWriteWaitsRead, kReadWaitsWrite, kPlainWaiting };

// Per socket, under the socket's lock.
struct SslSocket {
  Flavor* flavor = nullptr;
  SslState state = ZOXQMSSL_CONNECTING;
  SSL* ssl = nullptr;
  unsigned char* remote_token = nullptr;  // token_size bytes
  zoxqm_u32 token_progress = 0;
  zoxqm_u8 token_size = 0;
  bool token_size_recvd = false;
  bool need_complete = false;
  bool held = false;       // handshake done, token held until the pin check
  Shunt shunt = kNoShunt;  // why a data hook shunted the socket
  BIO* out = nullptr;      // the write buffer in front of the socket (owned by ssl)
  // Plaintext taken into TLS but reported unsent because its records still
  // wait in `out`: the stream comes back with it (from its first unsent
  // byte), and it counts as sent once `out` is flushed. 0 or 1.
  zoxqm_u32 owed = 0;
  unsigned char token[kMaxToken] = {};
  zoxqm_u32 token_len = 0;
};

Flavor g_flavors[kFlavors];
pthread_mutex_t g_flavorsLock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
zoxqmSSL_status g_initStatus = ZOXQMSSL_NOT_INITIALIZED;
bool g_verbose = false;

// The credential tokens do not outlive the process in its memory image.
__attribute__((destructor)) void wipeTokensAtExit() {
  pthread_mutex_lock(&g_flavorsLock);
  for (Flavor& f : g_flavors)
    if (f.token != nullptr) OPENSSL_cleanse(f.token, kMaxToken);
  pthread_mutex_unlock(&g_flavorsLock);
}

Flavor* flavorOf(_zoxqmTcpSocketGuildingType kind) {
  if (kind < ZOXQMTCPSOCKET_GUILD_SSL_WEB || kind > ZOXQMTCPSOCKET_GUILD_SSL_D2C) return nullptr;
  return &g_flavors[kind - 1];
}

SslSocket* stateOf(_zoxqmTcpSocket s) {
  return static_cast<SslSocket*>(__zoxqmTcpSocket_GetGuildingPrivate(s));
}

void mainOnce() {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    g_initStatus = ZOXQMSSL_NO_MEMORY;
    return;
  }
  g_initStatus = ZOXQMSSL_OK;
}

// Drains OpenSSL's error queue; true when one of them says the peer's
// certificate was refused (verify failed, or the peer does not know our CA).
// *eof: one says the peer closed the connection without a TLS close.
bool drainErrors(bool* eof = nullptr) {
  bool refused = false;
  const char* file = nullptr;
  int line = 0;
  unsigned long e;
  while ((e = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
    if (ERR_GET_LIB(e) == ERR_LIB_SSL) {
      const int reason = ERR_GET_REASON(e);
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED || reason == SSL_R_TLSV1_ALERT_UNKNOWN_CA)
        refused = true;
      if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING && eof != nullptr) *eof = true;
    }
    // Only where and what: the error's extra data may quote input.
    if (__atomic_load_n(&g_verbose, __ATOMIC_RELAXED)) {
      const char* text = ERR_reason_error_string(e);
      _zoxqm_derror("ssl error: %s:%d:%s", file != nullptr ? file : "?", line,
                    text != nullptr ? text : "unknown");
    }
  }
  return refused;
}

_zoxqmTcpSocketError mapError(int sslError, int rc) {
  bool eof = false;
  const bool refused = drainErrors(&eof);
  // A peer that closed without a TLS close is gone, not failed (OpenSSL 3
  // reports it as an error of its own rather than a zero-byte read).
  if ((sslError == SSL_ERROR_SYSCALL && rc == 0) || eof) return ZOXQMTCPSOCKET_NOTCONNECTED;
  return refused ? ZOXQMTCPSOCKET_CONNREFUSED : ZOXQMTCPSOCKET_FAIL;
}

void freeState(SslSocket* st) {
  if (st == nullptr) return;
  if (st->ssl != nullptr) SSL_free(st->ssl);
  if (st->remote_token != nullptr) {
    OPENSSL_cleanse(st->remote_token, st->token_size);
    free(st->remote_token);
  }
  OPENSSL_cleanse(st->token, sizeof st->token);
  OPENSSL_cleanse(st, sizeof *st);
  free(st);
}

// Makes the socket's state from its flavor (socket lock held).
_zoxqmTcpSocketError newState(_zoxqmTcpSocket s, SslState state) {
  Flavor* f = flavorOf(__zoxqmTcpSocket_GetGuildingType(s));
  if (f == nullptr) return ZOXQMTCPSOCKET_INVALID;
  if (stateOf(s) != nullptr) return ZOXQMTCPSOCKET_INVALID;
  void* mem = calloc(1, sizeof(SslSocket));
  if (mem == nullptr) return ZOXQMTCPSOCKET_NOMEMORY;
  SslSocket* st = new (mem) SslSocket;
  st->flavor = f;
  st->state = state;
  pthread_mutex_lock(&g_flavorsLock);
  bool ok = f->ctx != nullptr && (st->ssl = SSL_new(f->ctx)) != nullptr;
  if (ok && f->user_cert != nullptr && f->user_pkey != nullptr)
    ok = SSL_use_certificate(st->ssl, f->user_cert) == 1 &&
         SSL_use_PrivateKey(st->ssl, f->user_pkey) == 1;
  if (ok && f->token != nullptr) {
    memcpy(st->token, f->token, f->token_len);
    st->token_len = f->token_len;
  } else if (ok && state == ZOXQMSSL_CONNECTING && f->allow_passwd && f->user_cert == nullptr) {
    // No credential at all: the peer reads a token whenever it saw no
    // certificate, so the empty one goes out and is refused at once,
    // rather than both sides waiting for the other until their limits.
    st->token_len = static_cast<zoxqm_u32>(zoxqm::ssl::BuildToken("", "", st->token));
  }
  pthread_mutex_unlock(&g_flavorsLock);
  // Reads come straight from the socket; writes go through the buffer.
  const int fd = __zoxqmTcpSocket_GetSocket(s);
  BIO* in = ok ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
  BIO* sock = in != nullptr ? BIO_new_socket(fd, BIO_NOCLOSE) : nullptr;
  BIO* buf = sock != nullptr ? BIO_new(BIO_f_buffer()) : nullptr;
  if (buf == nullptr || BIO_set_write_buffer_size(buf, kWriteBuffer) != 1) {
    drainErrors();
    BIO_free(buf);
    BIO_free(sock);
    BIO_free(in);
    freeState(st);
    return ZOXQMTCPSOCKET_NOMEMORY;
  }
  st->out = BIO_push(buf, sock);
  SSL_set_bio(st->ssl, in, st->out);
  __zoxqmTcpSocket_SetGuildingPrivate(s, st);
  return ZOXQMTCPSOCKET_OK;
}

void completeStep(_zoxqmTcpSocket s);
void setShunt(_zoxqmTcpSocket s, SslSocket* st, Shunt why);

// Ends the socket's SSL life after a failed step (socket lock held).
_zoxqmTcpSocketError failHandshake(_zoxqmTcpSocket s, SslSocket* st, _zoxqmTcpSocketError e) {
  __zoxqmTcpSocket_SetGuildingPrivate(s, nullptr);
  __zoxqmTcpSocket_ClearReadEventPreempt(s);
  __zoxqmTcpSocket_ClearWriteEventPreempt(s);
  const bool complete = st->need_complete;
  freeState(st);
  if (complete) __zoxqmTcpSocket_ConnectionComplete(s, ZOXQM_FALSE);
  return e;
}

// A handshake step never waits for the peer, whatever the socket's mode:
// it runs under the socket's lock, often on the IO thread. A blocking
// descriptor is made non-blocking for the step's TLS calls.
class NonBlockingStep {
 public:
  explicit NonBlockingStep(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    if (flags_ != -1 && (flags_ & O_NONBLOCK) == 0) (void)fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlockingStep() {
    if (flags_ != -1 && (flags_ & O_NONBLOCK) == 0) (void)fcntl(fd_, F_SETFL, flags_);
  }
  NonBlockingStep(const NonBlockingStep&) = delete;
  NonBlockingStep& operator=(const NonBlockingStep&) = delete;

 private:
  int fd_;
  int flags_;
};

// One pass of the handshake (socket lock held): TLS, then the token.
_zoxqmTcpSocketError authenticate(_zoxqmTcpSocket s, SslSocket* st) {
  for (;;) {
    ERR_clear_error();
    int rc = 1;
    bool ok = true;
    {
      NonBlockingStep nonBlocking(__zoxqmTcpSocket_GetSocket(s));
      switch (st->state) {
        case ZOXQMSSL_CONNECTING:
          rc = SSL_connect(st->ssl);
          ok = rc == 1;
          break;
        case ZOXQMSSL_ACCEPTING:
          rc = SSL_accept(st->ssl);
          ok = rc == 1;
          break;
        case ZOXQMSSL_SEND_PASSWD:  // only through __zoxqmSSL_ReleaseToken
          return ZOXQMTCPSOCKET_OK;
        case ZOXQMSSL_RECV_PASSWD:
          if (!st->token_size_recvd) {
            unsigned char size = 0;
            rc = SSL_read(st->ssl, &size, 1);
            ok = rc == 1;
            if (!ok) break;
            st->token_size_recvd = true;
            st->token_size = size;
            if (size == 0) break;  // no token
            st->remote_token = static_cast<unsigned char*>(calloc(1, size));
            if (st->remote_token == nullptr) return failHandshake(s, st, ZOXQMTCPSOCKET_NOMEMORY);
          }
          if (st->token_progress < st->token_size) {
            rc = SSL_read(st->ssl, st->remote_token + st->token_progress,
                          static_cast<int>(st->token_size - st->token_progress));
            ok = rc > 0;
            if (ok) {
              st->token_progress += static_cast<zoxqm_u32>(rc);
              if (st->token_progress < st->token_size) continue;
            }
          }
          break;
        case ZOXQMSSL_CONNECTED:
          return ZOXQMTCPSOCKET_OK;
      }
    }  // the descriptor's mode is back before any callback runs
    if (ok) {
      if (st->state == ZOXQMSSL_CONNECTING) {
        if (st->flavor->allow_passwd) {
          st->state = ZOXQMSSL_SEND_PASSWD;
          st->held = true;
        } else {
          st->state = ZOXQMSSL_CONNECTED;
        }
      } else if (st->state == ZOXQMSSL_ACCEPTING) {
        X509* peer = st->flavor->allow_passwd ? SSL_get1_peer_certificate(st->ssl) : nullptr;
        st->state =
            st->flavor->allow_passwd && peer == nullptr ? ZOXQMSSL_RECV_PASSWD : ZOXQMSSL_CONNECTED;
        X509_free(peer);
        if (st->state == ZOXQMSSL_RECV_PASSWD) continue;
      } else {
        st->state = ZOXQMSSL_CONNECTED;
      }
      __zoxqmTcpSocket_ClearReadEventPreempt(s);
      __zoxqmTcpSocket_ClearWriteEventPreempt(s);
      // A peer may send its first link bytes in the token's own record:
      // they are inside TLS already, and the reader must come for them
      // without waiting for the socket.
      if (st->state == ZOXQMSSL_CONNECTED && SSL_has_pending(st->ssl) == 1)
        setShunt(s, st, kPlainWaiting);
      if (st->need_complete) {
        st->need_complete = false;
        // The owner's callback runs in here with the lock released; the
        // state may be gone afterwards.
        __zoxqmTcpSocket_ConnectionComplete(s, ZOXQM_TRUE);
      }
      return ZOXQMTCPSOCKET_OK;
    }
    const int err = SSL_get_error(st->ssl, rc);
    switch (err) {
      case SSL_ERROR_WANT_READ:
        __zoxqmTcpSocket_ClearWriteEventPreempt(s);
        if (__zoxqmTcpSocket_SetReadEventPreempt(s, completeStep) != ZOXQM_OK)
          return failHandshake(s, st, ZOXQMTCPSOCKET_NOMEMORY);
        return ZOXQMTCPSOCKET_WOULDBLOCK;
      case SSL_ERROR_WANT_WRITE:
        __zoxqmTcpSocket_ClearReadEventPreempt(s);
        if (__zoxqmTcpSocket_SetWriteEventPreempt(s, completeStep) != ZOXQM_OK)
          return failHandshake(s, st, ZOXQMTCPSOCKET_NOMEMORY);
        return ZOXQMTCPSOCKET_WOULDBLOCK;
      case SSL_ERROR_SSL:
      case SSL_ERROR_SYSCALL:
        return failHandshake(s, st, mapError(err, rc));
      case SSL_ERROR_NONE:
      case SSL_ERROR_ZERO_RETURN:
      case SSL_ERROR_WANT_CONNECT:
        drainErrors();
        return failHandshake(s, st, ZOXQMTCPSOCKET_NOTCONNECTED);
      default:  // X509 look-up, async jobs, anything newer: never retried
        drainErrors();
        return failHandshake(s, st, ZOXQMTCPSOCKET_FAIL);
    }
  }
}

// The preempt callback while the handshake waits for the socket.
void completeStep(_zoxqmTcpSocket s) {
  SslSocket* st = stateOf(s);
  if (st != nullptr) (void)authenticate(s, st);
}

_zoxqmTcpSocketError startHandshake(_zoxqmTcpSocket s, SslState state) {
  const _zoxqmTcpSocketError e = newState(s, state);
  if (e != ZOXQMTCPSOCKET_OK) return e;
  SslSocket* st = stateOf(s);
  const _zoxqmTcpSocketError r = authenticate(s, st);
  if (r == ZOXQMTCPSOCKET_WOULDBLOCK) st->need_complete = true;
  return r;
}

_zoxqmTcpSocketError connectHook(_zoxqmTcpSocket s) {
  return startHandshake(s, ZOXQMSSL_CONNECTING);
}
_zoxqmTcpSocketError acceptHook(_zoxqmTcpSocket s) { return startHandshake(s, ZOXQMSSL_ACCEPTING); }

_zoxqmTcpSocketError disconnectHook(_zoxqmTcpSocket s) {
  SslSocket* st = stateOf(s);
  __zoxqmTcpSocket_SetGuildingPrivate(s, nullptr);
  freeState(st);
  return ZOXQMTCPSOCKET_OK;
}

void setShunt(_zoxqmTcpSocket s, SslSocket* st, Shunt why) {
  const bool readerShunt = st->shunt == kReadWaitsWrite || st->shunt == kPlainWaiting;
  if (why == kWriteWaitsRead && st->shunt != kWriteWaitsRead)
    __zoxqmTcpSocket_ShuntReadToWrite(s);
  else if (why != kWriteWaitsRead && !readerShunt)
    __zoxqmTcpSocket_ShuntWriteToRead(s);
  st->shunt = why;
}

// Ends a shunt of the writer's (writer) or the reader's (!writer) kind.
void removeShunt(_zoxqmTcpSocket s, SslSocket* st, bool writer) {
  if (st->shunt == kNoShunt || (st->shunt == kWriteWaitsRead) != writer) return;
  st->shunt = kNoShunt;
  __zoxqmTcpSocket_RemoveShunt(s);
}

// The result of a failed SSL_read or SSL_write (socket lock held).
_zoxqmTcpSocketError dataError(_zoxqmTcpSocket s, SslSocket* st, int rc, bool writing) {
  const int err = SSL_get_error(st->ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      if (writing)
        setShunt(s, st, kWriteWaitsRead);
      else
        removeShunt(s, st, false);
      return ZOXQMTCPSOCKET_WOULDBLOCK;
    case SSL_ERROR_WANT_WRITE:
      if (writing)
        removeShunt(s, st, true);
      else
        setShunt(s, st, kReadWaitsWrite);
      return ZOXQMTCPSOCKET_WOULDBLOCK;
    case SSL_ERROR_SSL:
    case SSL_ERROR_SYSCALL:
      return mapError(err, rc);
    case SSL_ERROR_NONE:
    case SSL_ERROR_ZERO_RETURN:
    case SSL_ERROR_WANT_CONNECT:
      drainErrors();
      return ZOXQMTCPSOCKET_NOTCONNECTED;
    default:
      drainErrors();
      return ZOXQMTCPSOCKET_FAIL;
  }
}

// Data passes only once the handshake and the token are through.
_zoxqmTcpSocketError dataGate(const SslSocket* st) {
  if (st == nullptr) return ZOXQMTCPSOCKET_NOTCONNECTED;
  if (st->held) return ZOXQMTCPSOCKET_FAIL;
  if (st->state != ZOXQMSSL_CONNECTED) return ZOXQMTCPSOCKET_WOULDBLOCK;
  return ZOXQMTCPSOCKET_OK;
}

// Writes what the write buffer holds to the socket (socket lock held):
// OK when it is empty, WOULDBLOCK when the socket took only part (the rest
// stays for the next writable event).
_zoxqmTcpSocketError flushOut(SslSocket* st) {
  if (BIO_wpending(st->out) == 0) return ZOXQMTCPSOCKET_OK;
  ERR_clear_error();
  errno = 0;
  if (BIO_flush(st->out) > 0) return ZOXQMTCPSOCKET_OK;
  if (BIO_should_retry(st->out)) return ZOXQMTCPSOCKET_WOULDBLOCK;
  const int err = errno;
  drainErrors();
  return err == EPIPE || err == ECONNRESET || err == 0 ? ZOXQMTCPSOCKET_NOTCONNECTED
                                                       : ZOXQMTCPSOCKET_FAIL;
}

// Settles a send after its records went into the write buffer: flushes it,
// and when the socket takes only part, holds back the last byte reported
// sent so that the stream comes back once the socket is writable.
_zoxqmTcpSocketError finishSend(_zoxqmTcpSocket s, SslSocket* st, _zoxqmTcpSocketError e,
                                zoxqm_u32* sent) {
  if (st == nullptr || st->ssl == nullptr || st->out == nullptr) return e;
  const _zoxqmTcpSocketError f = flushOut(st);
  if (f == ZOXQMTCPSOCKET_WOULDBLOCK) {
    removeShunt(s, st, true);  // the writer waits for the socket, not the reader
    if (*sent > 0) {
      *sent -= 1;
      st->owed = 1;
    }
  } else if (f != ZOXQMTCPSOCKET_OK) {
    return f;
  }
  return *sent > 0 ? ZOXQMTCPSOCKET_OK : e == ZOXQMTCPSOCKET_OK ? f : e;
}

// Before new records: what the last send held back must leave first. The
// stream repeats the held-back byte at the start of `len` bytes; *skip
// tells how many of them are already inside TLS (now delivered).
_zoxqmTcpSocketError payOwed(_zoxqmTcpSocket s, SslSocket* st, zoxqm_u32 len, zoxqm_u32* skip) {
  *skip = 0;
  if (st->owed == 0) return ZOXQMTCPSOCKET_OK;
  const _zoxqmTcpSocketError f = flushOut(st);
  if (f == ZOXQMTCPSOCKET_WOULDBLOCK) removeShunt(s, st, true);
  if (f != ZOXQMTCPSOCKET_OK) return f;
  *skip = std::min(st->owed, len);
  st->owed -= *skip;
  return ZOXQMTCPSOCKET_OK;
}

// One SSL_write into the write buffer (socket lock held, data gate open).
_zoxqmTcpSocketError encryptLocked(_zoxqmTcpSocket s, SslSocket* st, const char* buf, zoxqm_u32 len,
                                   zoxqm_u32* sent) {
  *sent = 0;
  if (len == 0) return ZOXQMTCPSOCKET_OK;
  ERR_clear_error();
  const int rc = SSL_write(st->ssl, buf, static_cast<int>(len > 0x40000000u ? 0x40000000u : len));
  if (rc > 0) {
    *sent = static_cast<zoxqm_u32>(rc);
    removeShunt(s, st, true);
    return ZOXQMTCPSOCKET_OK;
  }
  return dataError(s, st, rc, true);
}

_zoxqmTcpSocketError sendHook(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* sent) {
  *sent = 0;
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  _zoxqmTcpSocketError e = dataGate(st);
  if (e == ZOXQMTCPSOCKET_OK && len > 0) {
    zoxqm_u32 skip = 0;
    e = payOwed(s, st, len, &skip);
    if (e == ZOXQMTCPSOCKET_OK) {
      zoxqm_u32 written = 0;
      e = encryptLocked(s, st, buf + skip, len - skip, &written);
      *sent = skip + written;
      e = finishSend(s, st, e, sent);
    }
  }
  __zoxqmTcpSocket_Unlock(s);
  return e;
}

// The most plaintext one TLS record carries. Pieces of a vector are
// gathered up to it: written one by one, each small piece would cost a
// record (header and tag) and a write to the socket of its own.
constexpr zoxqm_u32 kRecordPlaintext = 16384;

_zoxqmTcpSocketError sendvHook(_zoxqmTcpSocket s, _zoxqmSocketVector sv, zoxqm_u32* sent) {
  *sent = 0;
  thread_local char gathered[kRecordPlaintext];
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  _zoxqmTcpSocketError e = dataGate(st);
  if (e != ZOXQMTCPSOCKET_OK) {
    __zoxqmTcpSocket_Unlock(s);
    return e;
  }
  zoxqm_u32 i = 0;
  size_t at = 0;  // bytes of piece i already taken
  zoxqm_u32 skip = 0;
  zoxqm_u64 total = 0;
  for (zoxqm_u32 k = 0; k < sv->nU && sv->va[k].iov_len != 0 && total < st->owed; ++k)
    total += sv->va[k].iov_len;
  e = payOwed(s, st, static_cast<zoxqm_u32>(total), &skip);
  if (e != ZOXQMTCPSOCKET_OK) {
    __zoxqmTcpSocket_Unlock(s);
    return e;
  }
  *sent = skip;
  while (skip > 0) {  // past the bytes already inside TLS
    const size_t take = std::min(sv->va[i].iov_len - at, size_t{skip});
    at += take;
    skip -= static_cast<zoxqm_u32>(take);
    if (at == sv->va[i].iov_len) {
      ++i;
      at = 0;
    }
  }
  // A write that would block is repeated by the stream from its first
  // unsent byte with the same bytes or more, as TLS requires (the buffer
  // may move: SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER).
  while (i < sv->nU && sv->va[i].iov_len != 0) {
    const char* from = gathered;
    zoxqm_u32 n = 0;
    if (at == 0 && sv->va[i].iov_len >= kRecordPlaintext) {
      from = static_cast<const char*>(sv->va[i].iov_base);
      n = static_cast<zoxqm_u32>(sv->va[i].iov_len);
      ++i;
    } else {
      while (i < sv->nU && sv->va[i].iov_len != 0 && n < kRecordPlaintext) {
        const size_t take = std::min(sv->va[i].iov_len - at, size_t{kRecordPlaintext - n});
        memcpy(gathered + n, static_cast<const char*>(sv->va[i].iov_base) + at, take);
        n += static_cast<zoxqm_u32>(take);
        at += take;
        if (at == sv->va[i].iov_len) {
          ++i;
          at = 0;
        }
      }
    }
    zoxqm_u32 written = 0;
    e = encryptLocked(s, st, from, n, &written);
    if (e != ZOXQMTCPSOCKET_OK) break;
    *sent += written;
    if (written < n) break;
  }
  e = finishSend(s, st, e, sent);  // what went out counts
  __zoxqmTcpSocket_Unlock(s);
  return e;
}

_zoxqmTcpSocketError recvHook(_zoxqmTcpSocket s, char* buf, zoxqm_u32 len, zoxqm_u32* received) {
  *received = 0;
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  _zoxqmTcpSocketError e = dataGate(st);
  if (e == ZOXQMTCPSOCKET_OK && len > 0) {
    // Fill the caller's buffer from as many records as are there, so that
    // no plaintext stays inside TLS where no socket readiness would ever
    // announce it. A waiting socket reads the socket only once.
    const bool mayReadOn = _zoxqmTcpSocket_GetBlockingMode(s) == ZOXQMTCPSOCKET_NONBLOCKING;
    zoxqm_u32 total = 0;
    for (;;) {
      ERR_clear_error();
      const zoxqm_u32 want = len - total > 0x40000000u ? 0x40000000u : len - total;
      const int rc = SSL_read(st->ssl, buf + total, static_cast<int>(want));
      if (rc > 0) {
        total += static_cast<zoxqm_u32>(rc);
        if (total == len || (!mayReadOn && SSL_pending(st->ssl) == 0)) break;
        continue;
      }
      if (total == 0) {
        e = dataError(s, st, rc, false);
      } else {
        drainErrors();  // what ended the run shows again on the next read
      }
      break;
    }
    if (total > 0) {
      *received = total;
      // A full buffer may leave plaintext inside TLS; the reader must come
      // back for it without waiting for the socket. Also after a waiting
      // read (the link's handshake): the stream's read callback, registered
      // later under the shunt, then runs at once.
      if (SSL_has_pending(st->ssl) == 1)
        setShunt(s, st, kPlainWaiting);
      else
        removeShunt(s, st, false);
    }
  }
  __zoxqmTcpSocket_Unlock(s);
  return e;
}

// A forgiving verification: what a self-signed or privately issued daemon
// certificate must fail is accepted (the pin check decides on identity);
// signatures, validity dates and everything else still fail.
int verifyCallback(int ok, X509_STORE_CTX* x) {
  if (ok == 1) return 1;
  switch (X509_STORE_CTX_get_error(x)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_INVALID_CA:
      break;
    case X509_V_ERR_INVALID_PURPOSE: {
      X509* cert = X509_STORE_CTX_get_current_cert(x);
      if (cert == nullptr || (X509_get_extension_flags(cert) & EXFLAG_CRITICAL) != 0) return 0;
      break;
    }
    default:
      return 0;
  }
  X509_STORE_CTX_set_error(x, X509_V_OK);
  return 1;
}

double monotonicNow() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Waits (lock released) for the socket's connection to complete; false on
// time-out. Statuses other than time-out leave the caller to look again.
zoxqm_status waitForHandshake(_zoxqmTcpSocket s) {
  const zoxqm_status w = _zoxqmTcpSocket_WaitForConnectionComplete(s, g_handshakeWait.load());
  return w == ZOXQM_TIMEOUT ? ZOXQM_TIMEOUT : ZOXQM_OK;
}

// The socket's state for a credential query (lock held on return when the
// status is OK). tlsDone: the TLS handshake is enough; else the token too.
zoxqm_status queryState(_zoxqmTcpSocket s, bool tlsDone, SslSocket** out) {
  const _zoxqmTcpSocketGuildingType kind = __zoxqmTcpSocket_GetGuildingType(s);
  if (kind < ZOXQMTCPSOCKET_GUILD_SSL_WEB || kind > ZOXQMTCPSOCKET_GUILD_SSL_D2C)
    return ZOXQM_INVALID_ARG;
  for (int round = 0; round < 2; ++round) {
    __zoxqmTcpSocket_Lock(s);
    SslSocket* st = stateOf(s);
    // Without state: a connect whose TCP part is still going (the handshake
    // has not begun), or a socket that has none.
    if (st == nullptr && s->status != ZOXQMTCPSOCKET_PENDING) {
      __zoxqmTcpSocket_Unlock(s);
      return ZOXQM_INVALID_ARG;
    }
    const bool done = st != nullptr && (st->state == ZOXQMSSL_CONNECTED ||
                                        (tlsDone && st->state != ZOXQMSSL_CONNECTING &&
                                         st->state != ZOXQMSSL_ACCEPTING && !st->need_complete));
    if (done) {
      *out = st;
      return ZOXQM_OK;
    }
    const bool nonBlocking = _zoxqmTcpSocket_GetBlockingMode(s) == ZOXQMTCPSOCKET_NONBLOCKING;
    __zoxqmTcpSocket_Unlock(s);
    if (nonBlocking || round == 1) return ZOXQM_NOT_FOUND;
    if (waitForHandshake(s) == ZOXQM_TIMEOUT) return ZOXQM_TIMEOUT;
  }
  return ZOXQM_NOT_FOUND;
}

}  // namespace

extern "C" {

zoxqmSSL_status _zoxqmSSL_init(void) {
  pthread_once(&g_once, mainOnce);
  return g_initStatus;
}

zoxqmSSL_status __zoxqmSSL_RegisterOnce(_zoxqmTcpSocketGuildingType ssl_type,
                                        const SSL_METHOD* method, int peer_cert_mode,
                                        zoxqm_bool allow_passwd) {
  Flavor* f = flavorOf(ssl_type);
  if (f == nullptr || method == nullptr) return ZOXQMSSL_INVALID_ARG;
  const __zoxqmTcpSocketGuilding row = {ssl_type, connectHook, acceptHook, disconnectHook,
                                        sendHook, sendvHook,   recvHook};
  if (!__zoxqmTcpSocket_RegisterGuilding(&row)) return f->initStatus = ZOXQMSSL_INIT_FAILURE;
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    drainErrors();
    return f->initStatus = ZOXQMSSL_NO_MEMORY;
  }
  zoxqmSSL_status st = __zoxqmSSL_applyPolicy(ctx);
  if (st != ZOXQMSSL_OK) {
    drainErrors();
    SSL_CTX_free(ctx);
    return f->initStatus = st;
  }
  SSL_CTX_set_quiet_shutdown(ctx, 1);
  // A read takes what the socket holds, several records at once, rather
  // than a header and a body per record; what it takes beyond the caller's
  // buffer is announced to the reader as plaintext left inside TLS.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kReadAhead);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_verify(ctx, peer_cert_mode, verifyCallback);
  // A self-signed certificate's own signature is checked too.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_CHECK_SS_SIGNATURE);
  f->ctx = ctx;
  f->allow_passwd = allow_passwd == ZOXQM_TRUE;
  return f->initStatus = ZOXQMSSL_OK;
}

SSL_CTX* __zoxqmSSL_GetContext(_zoxqmTcpSocketGuildingType ssl_type) {
  Flavor* f = flavorOf(ssl_type);
  if (f == nullptr) return nullptr;
  pthread_mutex_lock(&g_flavorsLock);
  SSL_CTX* ctx = f->initStatus == ZOXQMSSL_OK ? f->ctx : nullptr;
  pthread_mutex_unlock(&g_flavorsLock);
  return ctx;
}

zoxqmSSL_status __zoxqmSSL_Register(_zoxqmTcpSocketGuildingType ssl_type,
                                    _zoxqmSSL_RegisterFunc register_func, const void* id_data,
                                    zoxqm_u32 id_data_size, const char* password,
                                    _zoxqmSSL_IDType type, zoxqm_u32 dh_param_size) {
  (void)dh_param_size;  // groups come from OpenSSL
  Flavor* f = flavorOf(ssl_type);
  if (f == nullptr || register_func == nullptr) return ZOXQMSSL_INVALID_ARG;
  zoxqmSSL_status st = _zoxqmSSL_initialSeed(nullptr, 0);
  if (st != ZOXQMSSL_OK) return st;
  pthread_mutex_lock(&g_flavorsLock);
  if (f->initStatus == ZOXQMSSL_NOT_INITIALIZED) f->initStatus = register_func();
  st = f->initStatus;
  if (st == ZOXQMSSL_OK) {
    // The old credential goes first, so a failure leaves none behind.
    if (f->token != nullptr) {
      OPENSSL_cleanse(f->token, kMaxToken);
      free(f->token);
      f->token = nullptr;
      f->token_len = 0;
    }
    X509_free(f->user_cert);
    EVP_PKEY_free(f->user_pkey);
    f->user_cert = nullptr;
    f->user_pkey = nullptr;
    SSL_CTX_clear_extra_chain_certs(f->ctx);
    if (type == ZOXQMSSL_ID_USERNAME) {
      unsigned char token[kMaxToken];
      size_t n = 0;
      if (!f->allow_passwd) {
        st = ZOXQMSSL_INVALID_ARG;
      } else if (id_data == nullptr) {
        n = zoxqm::ssl::BuildToken("", "", token);
      } else {
        n = zoxqm::ssl::BuildToken(static_cast<const char*>(id_data), password, token);
        if (n == 0) st = ZOXQMSSL_INVALID_ARG;
      }
      if (st == ZOXQMSSL_OK) {
        f->token = static_cast<unsigned char*>(malloc(kMaxToken));
        if (f->token == nullptr) {
          st = ZOXQMSSL_NO_MEMORY;
        } else {
          memcpy(f->token, token, n);
          f->token_len = static_cast<zoxqm_u32>(n);
        }
      }
      OPENSSL_cleanse(token, sizeof token);
    } else if (type == ZOXQMSSL_ID_CERT) {
      st = _zoxqmSSL_extractCertAndKey(f->ctx, id_data, id_data_size, password, &f->user_cert,
                                       &f->user_pkey);
    } else {
      st = ZOXQMSSL_INVALID_ARG;
    }
  }
  pthread_mutex_unlock(&g_flavorsLock);
  return st;
}

zoxqmSSL_status __zoxqmSSL_Ready(_zoxqmTcpSocketGuildingType ssl_type,
                                 _zoxqmSSL_RegisterFunc register_func) {
  Flavor* f = flavorOf(ssl_type);
  if (f == nullptr || register_func == nullptr) return ZOXQMSSL_INVALID_ARG;
  const zoxqmSSL_status seeded = _zoxqmSSL_initialSeed(nullptr, 0);
  if (seeded != ZOXQMSSL_OK) return seeded;
  pthread_mutex_lock(&g_flavorsLock);
  if (f->initStatus == ZOXQMSSL_NOT_INITIALIZED) f->initStatus = register_func();
  const zoxqmSSL_status st = f->initStatus;
  pthread_mutex_unlock(&g_flavorsLock);
  return st;
}

zoxqm_status _zoxqmSSL_GetCert(_zoxqmTcpSocket s, X509** cert) {
  if (cert != nullptr) *cert = nullptr;
  if (s == nullptr || cert == nullptr) return ZOXQM_INVALID_ARG;
  SslSocket* st = nullptr;
  const zoxqm_status q = queryState(s, true, &st);
  if (q != ZOXQM_OK) return q;
  *cert = SSL_get1_peer_certificate(st->ssl);
  __zoxqmTcpSocket_Unlock(s);
  return ZOXQM_OK;
}

zoxqm_status _zoxqmSSL_GetUserNameWithPassword(_zoxqmTcpSocket s, const char** user,
                                               const char** password) {
  if (user != nullptr) *user = nullptr;
  if (password != nullptr) *password = nullptr;
  if (s == nullptr || user == nullptr || password == nullptr) return ZOXQM_INVALID_ARG;
  SslSocket* st = nullptr;
  const zoxqm_status q = queryState(s, false, &st);
  if (q != ZOXQM_OK) return q;
  const char* u = nullptr;
  const char* p = nullptr;
  if (zoxqm::ssl::ReadToken(st->remote_token, st->token_size, &u, &p)) {
    *user = u;
    *password = p;
  }
  __zoxqmTcpSocket_Unlock(s);
  return ZOXQM_OK;
}

void _zoxqmSSL_WipeToken(_zoxqmTcpSocket s) {
  if (s == nullptr) return;
  const _zoxqmTcpSocketGuildingType kind = __zoxqmTcpSocket_GetGuildingType(s);
  if (kind < ZOXQMTCPSOCKET_GUILD_SSL_WEB || kind > ZOXQMTCPSOCKET_GUILD_SSL_D2C) return;
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  if (st != nullptr && st->remote_token != nullptr) {
    OPENSSL_cleanse(st->remote_token, st->token_size);
    free(st->remote_token);
    st->remote_token = nullptr;
    st->token_size = 0;
  }
  __zoxqmTcpSocket_Unlock(s);
}

zoxqm_status __zoxqmSSL_ReleaseToken(_zoxqmTcpSocket s) {
  if (s == nullptr) return ZOXQM_INVALID_ARG;
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  if (st == nullptr) {
    __zoxqmTcpSocket_Unlock(s);
    return ZOXQM_DAEMON_NOT_CONNECTED;
  }
  if (!st->held) {
    __zoxqmTcpSocket_Unlock(s);
    return ZOXQM_OK;
  }
  const int fd = __zoxqmTcpSocket_GetSocket(s);
  const double deadline = monotonicNow() + g_handshakeWait.load();
  zoxqm_status result = ZOXQM_OK;
  while (st->token_progress < st->token_len) {
    ERR_clear_error();
    const int rc = SSL_write(st->ssl, st->token + st->token_progress,
                             static_cast<int>(st->token_len - st->token_progress));
    if (rc > 0) {
      st->token_progress += static_cast<zoxqm_u32>(rc);
      continue;
    }
    const int err = SSL_get_error(st->ssl, rc);
    const double left = deadline - monotonicNow();
    if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || left <= 0) {
      drainErrors();
      result = ZOXQM_DAEMON_NOT_CONNECTED;
      break;
    }
    struct pollfd p = {fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    (void)poll(&p, 1, static_cast<int>(left * 1000) + 1);
  }
  // The token's record leaves the write buffer before data may follow.
  while (result == ZOXQM_OK) {
    const _zoxqmTcpSocketError f = flushOut(st);
    if (f == ZOXQMTCPSOCKET_OK) break;
    const double left = deadline - monotonicNow();
    if (f != ZOXQMTCPSOCKET_WOULDBLOCK || left <= 0) {
      result = ZOXQM_DAEMON_NOT_CONNECTED;
      break;
    }
    struct pollfd p = {fd, POLLOUT, 0};
    (void)poll(&p, 1, static_cast<int>(left * 1000) + 1);
  }
  OPENSSL_cleanse(st->token, sizeof st->token);
  if (result == ZOXQM_OK) {
    st->held = false;
    st->state = ZOXQMSSL_CONNECTED;
  }
  __zoxqmTcpSocket_Unlock(s);
  return result;
}

zoxqm_bool __zoxqmSSL_SendIfPeerSilent(_zoxqmTcpSocket s, const void* bytes, zoxqm_u32 len) {
  if (s == nullptr) return ZOXQM_FALSE;
  __zoxqmTcpSocket_Lock(s);
  SslSocket* st = stateOf(s);
  bool silent = st != nullptr && st->state == ZOXQMSSL_ACCEPTING &&
                SSL_get_state(st->ssl) == TLS_ST_BEFORE && SSL_has_pending(st->ssl) == 0;
  const int fd = __zoxqmTcpSocket_GetSocket(s);
  if (silent) {
    char probe;
    const ssize_t n = recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    silent = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  bool sent = false;
  if (silent) {
    ssize_t n;
    do {
      n = send(fd, bytes, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    sent = n == static_cast<ssize_t>(len);
  }
  __zoxqmTcpSocket_Unlock(s);
  return sent ? ZOXQM_TRUE : ZOXQM_FALSE;
}

void _zoxqmSSL_setVerbose(zoxqm_bool flag) {
  __atomic_store_n(&g_verbose, flag == ZOXQM_TRUE, __ATOMIC_RELAXED);
}

void _zoxqmSSL_threadCleanUp(void) { OPENSSL_thread_stop(); }

double _zoxqmSSLSeam_SetHandshakeWait(double seconds) { return g_handshakeWait.exchange(seconds); }

}  // extern "C"
