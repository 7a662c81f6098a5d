// User certificates of the secure daemon: parsing (PEM or PKCS#12), the
// certificate and identity tables, each user's ordered list, records 2002,
// and the SSL library's errors as statuses.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "libqm/platform/derror.h"
#include "qmd/log/daemon_log.h"
#include "qmd/secure/sd_status.h"
#include "qmd/secure/sd_store.h"
#include "qmd/secure/sd_store_state.hpp"

namespace sd {

namespace {

// Frees the BIO on every way out of a function. A BIO from BIO_new_mem_buf reads the caller's
// bytes in place, without a copy, so those bytes must outlive it.
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Certificates carry no pass phrase; none is ever asked for on a terminal.
int noPassPhrase(char*, int, int, void*) { return 0; }

// Returns the certificate of a PKCS#12 bundle, or null when the bytes are no bundle or the pass
// phrase does not open it. It leaves OpenSSL's errors queued for mapSslErrors. The length must fit
// an int, which parseCertificate checks beforehand.
X509Ptr readPkcs12(const void* bytes, size_t length, const char* passPhrase) {
  BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
  if (bio == nullptr) return nullptr;
  PKCS12* p12 = d2i_PKCS12_bio(bio.get(), nullptr);
  if (p12 == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  // A null pass phrase is tried as the empty one. The key and the chain are asked for as well, so
  // both have to be freed here.
  const int ok = PKCS12_parse(p12, passPhrase != nullptr ? passPhrase : "", &key, &cert, &chain);
  PKCS12_free(p12);
  EVP_PKEY_free(key);  // only the certificate is kept
  sk_X509_pop_free(chain, X509_free);
  if (ok != 1) {
    X509_free(cert);
    return nullptr;
  }
  // A bundle that opens but holds no certificate also ends here, with a null pointer that the
  // caller takes as a failure.
  return X509Ptr(cert);
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied out before the caller's BIO
  // is freed.
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 && data != nullptr ? std::string(data, static_cast<size_t>(n)) : std::string();
}

std::string nameLine(const X509_NAME* name) {
  // With a null buffer OpenSSL allocates the line itself, hence the OPENSSL_free. A failed
  // allocation gives an empty line.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  std::string line = text != nullptr ? text : "";
  OPENSSL_free(text);
  return line;
}

std::string timeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (t == nullptr || bio == nullptr || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  const std::string text = bioText(bio.get());
  return text.empty() ? "?" : text;
}

// Names the key by the smallest listed size that holds it: an RSA key of 1000 bits is "RSA-1024".
// Above the largest size for its kind only the kind is given, so RSA with 3072 bits is "RSA" and
// DSA with 2048 bits is "DSA". Other kinds, or a key that cannot be read, give an empty string.
std::string keyType(const X509* x) {
  EVP_PKEY* key = X509_get0_pubkey(x);
  if (key == nullptr) return "";
  const int bits = EVP_PKEY_get_bits(key);
  const char* kind = nullptr;
  int largest = 0;
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    kind = "RSA";
    largest = 2048;
  } else if (EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA) {
    kind = "DSA";
    largest = 1024;
  } else {
    return "";
  }
  for (const int size : {512, 768, 1024, 2048})
    if (size <= largest && bits > 0 && bits <= size)
      return std::string(kind) + "-" + std::to_string(size);
  return kind;
}

// The store keeps ownership. The pointer is good only until the entry is dropped, so callers look
// it up and use it under one hold of the lock.
SdCertificate* findCertificate(SdStore& store, zoxqm_u64 id) {
  auto it = store.certificates.find(id);
  return it != store.certificates.end() ? it->second.get() : nullptr;
}

}  // namespace

// Empties OpenSSL's error queue, oldest first, and lets the first error from a listed library
// decide. An error from an unlisted library followed by a PEM error gives kInvalidCertificateData.
// If nothing decides, the fallback is returned.
zoxqm_status mapSslErrors(zoxqm_status fallback) {
  zoxqm_status result = fallback;
  bool found = false;
  for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
    if (found) continue;  // the queue is emptied all the same
    const int reason = ERR_GET_REASON(e);
    found = true;
    switch (ERR_GET_LIB(e)) {
      case ERR_LIB_NONE:
        result = reason == ERR_GET_REASON(ERR_R_PASSED_NULL_PARAMETER) ? ZOXQM_INVALID_ARG
                                                                       : ZOXQM_NO_MEMORY;
        break;
      case ERR_LIB_EVP:
        result = sdstatus::kAlgorithmError;
        break;
      case ERR_LIB_PEM:
        result = sdstatus::kInvalidCertificateData;
        break;
      case ERR_LIB_X509:
        if (reason == X509_R_CERT_ALREADY_IN_HASH_TABLE)
          result = sdstatus::kNotPermitted;
        else if (reason == ERR_GET_REASON(ERR_R_MALLOC_FAILURE))
          result = ZOXQM_NO_MEMORY;
        else
          result = sdstatus::kInvalidCertificate;
        break;
      case ERR_LIB_SSL:
      case ERR_LIB_RAND:
        result = sdstatus::kSslError;
        break;
      case ERR_LIB_X509V3:
        result = sdstatus::kInvalidCertificate;
        break;
      case ERR_LIB_BIO:
        // Unlike the default case this one settles the result: found stays true, so later errors
        // cannot replace the fallback.
        result = fallback;
        break;
      default:
        found = false;  // other libraries say nothing here
        break;
    }
  }
  return result;
}

// Tries PEM first, then PKCS#12. The status is ZOXQM_OK exactly when a certificate is returned,
// provided the fallback is itself an error.
X509Ptr parseCertificate(const void* bytes, size_t length, const char* passPhrase,
                         zoxqm_status fallback, zoxqm_status* status) {
  // Errors left by earlier calls on this thread would be the oldest in the queue, and mapSslErrors
  // would report them as this call's failure.
  ERR_clear_error();
  *status = ZOXQM_OK;
  // The upper limit keeps the casts to int, here and in readPkcs12, from overflowing.
  if (bytes == nullptr || length == 0 || length > INT32_MAX) {
    *status = fallback;
    return nullptr;
  }
  {
    BioPtr bio(BIO_new_mem_buf(bytes, static_cast<int>(length)));
    if (bio == nullptr) {
      *status = ZOXQM_NO_MEMORY;
      return nullptr;
    }
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, noPassPhrase, nullptr));
    if (x != nullptr) {
      ERR_clear_error();
      return x;
    }
  }
  // The failed PEM attempt's errors are still queued. If this attempt fails too, mapSslErrors sees
  // the PEM errors first.
  X509Ptr x = readPkcs12(bytes, length, passPhrase);
  if (x != nullptr) {
    // A bundle that was read well still has the PEM attempt's errors behind it; they must not
    // reach a later caller.
    ERR_clear_error();
    return x;
  }
  *status = mapSslErrors(fallback);
  if (*status == ZOXQM_OK) *status = fallback;
  return nullptr;
}

// Takes over the X509 and derives the name lines, DER and PEM from it. The id, path, time, owner
// and position are left for the caller to set before the entry goes into the store.
std::unique_ptr<SdCertificate> makeCertificate(X509Ptr x509, zoxqm_status* status) {
  auto c = std::make_unique<SdCertificate>();
  c->subjectLine = nameLine(X509_get_subject_name(x509.get()));
  c->issuerLine = nameLine(X509_get_issuer_name(x509.get()));
  unsigned char* der = nullptr;
  const int n = i2d_X509(x509.get(), &der);
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (n <= 0 || bio == nullptr || PEM_write_bio_X509(bio.get(), x509.get()) != 1) {
    OPENSSL_free(der);
    *status = mapSslErrors(ZOXQM_NO_MEMORY);
    return nullptr;
  }
  // The DER bytes are the key of the identity table, which sdAuthenticate searches with the
  // client's certificate. The same certificate read from PEM or from PKCS#12 gives the same key.
  c->der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  c->pem = bioText(bio.get());
  c->x509 = std::move(x509);
  *status = ZOXQM_OK;
  return c;
}

// Makes the positions 1, 2, 3 and so on in list order. The list decides and the stored numbers
// follow; sdMoveCertificateUp relies on this to find an entry by its position.
void renumber(SdUser& user) {
  zoxqm_u32 position = 0;
  for (SdCertificate* c : user.certificates) c->position = ++position;
}

// Links a certificate into its owner's list and both tables. The two refusals come before any
// change, and a refused certificate is destroyed along with the argument. Position 0 means the end
// of the list. Without renumberNow the positions stay as given, so gaps are possible.
zoxqm_status enterCertificate(SdStore& store, std::unique_ptr<SdCertificate> c, SdUser& owner,
                              zoxqm_u32 position, bool renumberNow) {
  if (store.identities.count(c->der) != 0) return ZOXQM_ALREADY_EXISTS;
  if (store.certificates.count(c->id) != 0) return sdstatus::kConflictingId;
  SdCertificate* entry = c.get();
  entry->owner = &owner;
  entry->position = position;
  auto at = owner.certificates.end();
  if (position != 0) {
    // Inserts before the first entry with a higher position: 5 goes between 2 and 7, and an equal
    // position goes after the one already there.
    at = std::find_if(owner.certificates.begin(), owner.certificates.end(),
                      [&](const SdCertificate* o) { return o->position > position; });
  } else {
    entry->position = owner.certificates.empty() ? 1 : owner.certificates.back()->position + 1;
  }
  owner.certificates.insert(at, entry);
  store.identities.emplace(entry->der, entry);
  // This table owns the object; the list and the identity table hold plain pointers to it. They
  // stay good because moving the unique_ptr does not move the object.
  store.certificates.emplace(entry->id, std::move(c));
  if (renumberNow) renumber(owner);
  return ZOXQM_OK;
}

// Erasing from the certificates table destroys the object, so it comes last, after the owner and
// the DER key have been read through c. The caller must not use c afterwards, and has to remove
// the stored record itself.
void dropCertificate(SdStore& store, SdCertificate* c) {
  std::vector<SdCertificate*>& list = c->owner->certificates;
  list.erase(std::remove(list.begin(), list.end(), c), list.end());
  renumber(*c->owner);
  store.identities.erase(c->der);
  store.certificates.erase(c->id);
}

}  // namespace sd

using namespace sd;

namespace {

// 1 MiB, which bounds the memory taken for a file before it is read.
constexpr size_t kMaxCertificateFile = 1 << 20;
constexpr const char kNotOpened[] =
    "The certificate file you specified could not be opened: File not found, not accessible or "
    "invalid certificate.";

}  // namespace

// Parses, checks, writes the record and only then enters the certificate in memory, so a failed
// write leaves the tables as they were. The source path is optional: it is kept with the
// certificate, and it selects the wording of a parse error.
zoxqm_status sdAddCertificateFromText(const char* user, const char* sourcePath, const char* text,
                                      const char* passPhrase, size_t length, char* errBuf,
                                      size_t size) {
  if (gSdStore == nullptr || user == nullptr || text == nullptr) {
    formatErrorText(errBuf, size, "This request to add a certificate from text was malformed.");
    return ZOXQM_INVALID_ARG;
  }
  if (sourcePath == nullptr) sourcePath = "";
  // Length 0 means a terminated string. PKCS#12 data may contain zero bytes, so it needs its
  // length given.
  if (length == 0) length = strlen(text);
  zoxqm_status s = ZOXQM_OK;
  X509Ptr x = parseCertificate(text, length, passPhrase, ZOXQM_INVALID_ARG, &s);
  if (x == nullptr) {
    if (sourcePath[0] != '\0')
      formatErrorText(errBuf, size, "%s", kNotOpened);
    else
      formatErrorText(
          errBuf, size,
          "The text you specified does not represent a valid certificate in PEM format. "
          "Check your text input.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  // Taken only after parsing, which needs nothing from the store. From here the user, the
  // duplicate check and the next id stay consistent until the return.
  SdChangeLock hold(store);
  auto owner = store.users.find(user);
  if (owner == store.users.end()) {
    formatErrorText(errBuf, size, "The username associated with this request is invalid.");
    return ZOXQM_INVALID_ARG;
  }
  std::unique_ptr<SdCertificate> c = makeCertificate(std::move(x), &s);
  if (c == nullptr) {
    if (s == ZOXQM_NO_MEMORY) {
      formatErrorText(errBuf, size,
                      "This certificate could not be added: Out-of-memory condition.");
      return ZOXQM_NO_MEMORY;
    }
    formatErrorText(errBuf, size, "Unknown error (a).");
    return ZOXQM_INVALID_ARG;
  }
  // Checked before the record is written, so a duplicate never reaches the store file. The table
  // spans all users, so a certificate has at most one owner.
  if (store.identities.count(c->der) != 0) {
    formatErrorText(
        errBuf, size,
        "This certificate is already assigned to another user. Provide another certificate.");
    return ZOXQM_ALREADY_EXISTS;
  }
  SdUser& u = *owner->second;
  c->id = store.nextCertificateId;
  c->path = sourcePath;
  (void)zoxqmMsg_GetCurrentTime(&c->added);
  c->owner = &u;
  // The record is written before the list changes, so the position is worked out here. With two
  // certificates it is 3, the same that enterCertificate gives for position 0 in a list numbered
  // without gaps.
  c->position = static_cast<zoxqm_u32>(u.certificates.size() + 1);
  s = writeCertificate(store, *c);
  if (s != ZOXQM_OK) {
    _zoxqm_derror("Error: Could not record certificate into store file: %s.", sdAnyStatusText(s));
    formatErrorText(errBuf, size, "This new certificate could not be stored.");
    return ZOXQM_IO_FAILED;
  }
  // The counter advances only once the record is written, so a failed write uses up no id.
  ++store.nextCertificateId;
  // Copied out because c is moved away in the next call, and a refusal there destroys it.
  const zoxqm_u64 recordId = c->recordId;
  s = enterCertificate(store, std::move(c), u, 0, true);
  if (s != ZOXQM_OK) {
    (void)store.records->remove(recordId);  // the record must not outlive the refusal
    formatErrorText(errBuf, size, "Unknown error (c).");
    return ZOXQM_INVALID_ARG;
  }
  logConfigChange("Added certificate from text input for authorized user [%s].", user);
  return ZOXQM_OK;
}

zoxqm_status sdAddCertificateFromFile(const char* user, const char* path, const char* passPhrase,
                                      char* errBuf, size_t size) {
  if (user == nullptr || path == nullptr || path[0] == '\0') {
    formatErrorText(errBuf, size, "This request to add a certificate from file was malformed.");
    return ZOXQM_INVALID_ARG;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The checks then use the descriptor, so they apply
  // to the very file that is read.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  struct stat st;
  // Refusing an empty file also matters further on, since length 0 would make
  // sdAddCertificateFromText measure the data with strlen.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<size_t>(st.st_size) > kMaxCertificateFile) {
    if (fd >= 0) close(fd);
    formatErrorText(errBuf, size, "%s", kNotOpened);
    return ZOXQM_INVALID_ARG;
  }
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  // A read may return less than was asked for, so it is repeated. A file that shrinks meanwhile
  // ends the loop early and is refused below.
  while (got < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) {
    formatErrorText(errBuf, size, "%s", kNotOpened);
    return ZOXQM_INVALID_ARG;
  }
  const zoxqm_status s =
      sdAddCertificateFromText(user, path, bytes.data(), passPhrase, bytes.size(), errBuf, size);
  if (s == ZOXQM_OK)
    logConfigChange("Added certificate from file [%s] for authorized user [%s].", path, user);
  return s;
}

// Removes the record before the entry in memory. If the record cannot be removed, the certificate
// stays in force and both sides still agree.
zoxqm_status sdRemoveCertificate(zoxqm_u64 id, char* errBuf, size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, "A user certificate could not be located.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  SdCertificate* c = findCertificate(store, id);
  if (c == nullptr) {
    formatErrorText(errBuf, size, "A user certificate could not be located.");
    return ZOXQM_INVALID_ARG;
  }
  // A record id of 0 means that there is no stored record to remove.
  if (c->recordId != 0) {
    const zoxqm_status s = store.records->remove(c->recordId);
    if (s != ZOXQM_OK) {
      _zoxqm_derror("Error while destroying user certificate: %s", sdAnyStatusText(s));
      formatErrorText(errBuf, size, "Error while destroying user certificate.");
      return ZOXQM_IO_FAILED;
    }
  }
  dropCertificate(store, c);
  logConfigChange("Removed certificate [%lld].", static_cast<long long>(id));
  return ZOXQM_OK;
}

// Swaps a certificate with the one before it; the first swaps with the last. In the list A, B, C
// moving C up gives A, C, B, and moving A up gives C, B, A.
zoxqm_status sdMoveCertificateUp(zoxqm_u64 id, char* errBuf, size_t size) {
  if (gSdStore == nullptr) {
    formatErrorText(errBuf, size, "This request contained an invalid certificate id.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  SdChangeLock hold(store);
  SdCertificate* c = findCertificate(store, id);
  if (c == nullptr) {
    formatErrorText(errBuf, size, "This request contained an invalid certificate id.");
    return ZOXQM_INVALID_ARG;
  }
  std::vector<SdCertificate*>& list = c->owner->certificates;
  if (list.size() < 2) return ZOXQM_OK;
  // Positions count from 1 and indexes from 0. The check below confirms that the list and the
  // number agree before anything is swapped.
  const size_t at = c->position - 1;
  if (at >= list.size() || list[at] != c) {
    formatErrorText(errBuf, size, "This request was associated with an invalid index.");
    return ZOXQM_INVALID_ARG;
  }
  const size_t other = at == 0 ? list.size() - 1 : at - 1;
  std::swap(list[at], list[other]);
  renumber(*c->owner);
  // A swap changes the positions of these two entries only, so two records are enough.
  zoxqm_status s = writeCertificate(store, *list[at]);
  if (s == ZOXQM_OK) s = writeCertificate(store, *list[other]);
  if (s != ZOXQM_OK) {
    // The same swap again restores the order, and renumber the positions, so memory does not keep
    // a move that was reported as failed.
    std::swap(list[at], list[other]);
    renumber(*c->owner);
    // Best effort: the records as they were.
    (void)writeCertificate(store, *list[at]);
    (void)writeCertificate(store, *list[other]);
    formatErrorText(errBuf, size,
                    "The result of this request was not reflected in the store file.");
    return ZOXQM_IO_FAILED;
  }
  logConfigChange("Moved up certificate [%lld].", static_cast<long long>(id));
  return ZOXQM_OK;
}

// Fills a local description and moves it to the caller at the end, so a failure leaves *out
// untouched. The lock is held throughout because c and its X509 belong to the store.
zoxqm_status sdDescribeCertificate(SdCertificateDescription* out, zoxqm_u64 id, char* errBuf,
                                   size_t size) {
  if (gSdStore == nullptr || out == nullptr) {
    formatErrorText(errBuf, size, "This request contained an invalid certificate id.");
    return ZOXQM_INVALID_ARG;
  }
  SdStore& store = *gSdStore;
  std::lock_guard<std::mutex> hold(store.lock);
  const SdCertificate* c = findCertificate(store, id);
  if (c == nullptr) {
    formatErrorText(errBuf, size, "This request contained an invalid certificate id.");
    return ZOXQM_INVALID_ARG;
  }
  const X509* x = c->x509.get();
  SdCertificateDescription d;
  d.position = c->position;
  d.id = c->id;
  d.added = c->added;
  d.path = c->path;
  // X.509 encodes the version from zero: a version 3 certificate holds 2.
  d.version = X509_get_version(x) + 1;
  d.issuer = c->issuerLine;
  d.subject = c->subjectLine;
  d.notBefore = timeText(X509_get0_notBefore(x));
  d.notAfter = timeText(X509_get0_notAfter(x));
  d.keyType = keyType(x);
  // A serial number may be longer than 64 bits, so it goes through a BIGNUM into decimal text.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  char* decimal = serial != nullptr ? BN_bn2dec(serial) : nullptr;
  BN_free(serial);
  if (decimal == nullptr) {
    formatErrorText(errBuf, size, "This request could not be processed: Out-of-memory condition.");
    return ZOXQM_NO_MEMORY;
  }
  d.serial = decimal;
  OPENSSL_free(decimal);
  *out = std::move(d);
  return ZOXQM_OK;
}
