// The expected certificate of a neighbour as the pages and the document
// hand it over: the certificate alone, whatever else the pasted text held
// (a private key pasted with it is never stored or shown), and its DER
// encoding, by which two texts of one certificate compare equal.
#pragma once

#include <string>

// The first certificate of a PEM text, written anew as PEM; false when the
// text holds none.
bool peerCertificateOnly(const std::string& text, std::string* pem);
// The DER bytes of the first certificate of a PEM text; false when none.
bool peerCertificateDer(const std::string& text, std::string* der);
