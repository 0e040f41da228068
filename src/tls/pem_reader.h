// The certificates of a PEM text, read by this OS's reader (pem_reader_openssl.cc,
// pem_reader_cryptoapi.cc). Only the CA bundle (ca_bundle.cc) reads PEM: everything else is
// handed the certificates it read.
#pragma once

#include <string_view>
#include <vector>

#include "tls/certificate.h"

namespace tls {

// Every certificate of the text ("CERTIFICATE" or "X509 CERTIFICATE" blocks), in order; other
// blocks and the text between blocks are passed over. With OpenSSL the reading stops at the
// first block of any label that cannot be read, as a loop of PEM_read_bio_X509 stops; with
// CryptoAPI a certificate block that does not decode is passed over too.
std::vector<Certificate> ReadPemCertificates(std::string_view pem);

}  // namespace tls
