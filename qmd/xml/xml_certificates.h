// The certificates of the configuration document: the certificate
// holder's filled slots with their uses as `certificate` elements, and a
// posted `certificate` element checked, then applied to the holder. Shared
// by the daemons' security block and the cache's.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>

#include <string>
#include <vector>

#include "libqm/platform/qm_attr.h"
#include "qmd/xml/xml_document.h"
#include "zoxqm/status.h"

// A posted `certificate` element as read.
struct XmlCertificateSpec {
  XmlAttr index, pathname, passPhrase;
  bool hasPem = false;
  std::string pem;
  std::vector<std::string> uses;
  ~XmlCertificateSpec();
};

// The path of a certificate file named in a document: only a file in the
// store file's directory. False with the error text otherwise.
bool xmlCertificateFile(const std::string& name, std::string* path, char* err, size_t size);
// One `certificate` child per filled slot of the holder, into `block`
// (the certificate alone: never its key or pass phrase).
ZOXQM_NODISCARD zoxqm_status xmlWriteCertificates(xmlNodePtr block, char* err, size_t size);
// Reads and checks a `certificate` element: an index of 1 to 4, a
// pathname or PEM-data, known uses. ZOXQM_INVALID_ARG with the text.
ZOXQM_NODISCARD zoxqm_status xmlCollectCertificate(xmlNodePtr element, XmlCertificateSpec* c,
                                                   char* err, size_t size);
// Applies a checked element to the holder: the file (from the store
// file's directory only) or the PEM data (left alone when the slot's
// starts with it), then the uses.
ZOXQM_NODISCARD zoxqm_status xmlApplyCertificate(const XmlCertificateSpec& c, char* err,
                                                 size_t size);
