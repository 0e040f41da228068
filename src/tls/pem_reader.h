// The certificates of a PEM text: one reading of the text on every OS (pem_reader.cc), each
// certificate decoded by this OS's TLS library (pem_reader_openssl.cc, pem_reader_cryptoapi.cc).
// Only the CA bundle (ca_bundle.cc) reads PEM: everything else is handed the certificates it
// read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tls/certificate.h"

namespace tls {

// Every certificate of the text ("CERTIFICATE" or "X509 CERTIFICATE" blocks), in order; other
// blocks and the text between blocks are passed over. The reading stops at the first thing it
// does not read (its rules are pem_reader.cc's), a certificate that does not decode included,
// and keeps what it read before.
std::vector<Certificate> ReadPemCertificates(std::string_view pem);

// The same reading, one certificate at a time.
class PemCertificateReader {
 public:
  explicit PemCertificateReader(std::string_view pem);

  // The next certificate; nullopt once the reading has ended.
  std::optional<Certificate> Next();
  // Whether the reading ended at something it does not read, before the end of the text.
  bool stopped() const { return stopped_; }

 private:
  struct Block {
    std::string_view label;
    std::string der;
  };
  std::optional<Block> NextBlock();

  std::string_view pem_;
  std::size_t at_ = 0;           // where the reading goes on
  bool line_opens_text_ = true;  // at_ is the start of the text or the line after a block
  bool stopped_ = false;
};

// One certificate's DER as this OS's TLS library decodes it, with its subject; nullopt when the
// library does not take it.
std::optional<Certificate> DecodeCertificate(std::string der);

}  // namespace tls
