// The certificates of a PEM text as OpenSSL reads them, at a fraction of OpenSSL's CPU.
//
// A loop of PEM_read_bio_X509 decodes the base64 of every block with the library's general
// reader and every certificate with its general ASN.1 decoder; for a system-size bundle that is
// most of what a send costs. Here plain text (one PEM block after another, lines of base64) is
// read directly, and a certificate in plain DER (definite minimal lengths, the usual string and
// time types, no optional oddities) is checked by a walk over its bytes, each rule of which is
// at least as strict as the library's decoder. Whatever is not plain goes to OpenSSL's own
// reader and decoder, so the outcome is always the library's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tls/certificate.h"

struct bio_st;

namespace tls {

// Reads the certificates that a loop of PEM_read_bio_X509 over the text yields: the blocks
// labelled "CERTIFICATE" or "X509 CERTIFICATE", in order, passing over other blocks and text
// between blocks, and stopping where that loop stops: at the first block of any label that
// cannot be read, or at the first certificate that does not decode. Encrypted blocks cannot be
// read: nobody is asked for a password.
class PemCertificateReader {
 public:
  explicit PemCertificateReader(std::string_view pem);
  ~PemCertificateReader();
  PemCertificateReader(const PemCertificateReader&) = delete;
  PemCertificateReader& operator=(const PemCertificateReader&) = delete;

  // The next certificate; nullopt once the reading has stopped.
  std::optional<Certificate> Next();

 private:
  std::optional<std::string> NextPlainBlock();
  std::optional<std::string> NextBlockFromOpenSsl();

  std::string_view pem_;
  std::size_t at_ = 0;     // where the plain reading goes on
  bio_st* bio_ = nullptr;  // OpenSSL's reader, from where the text stopped being plain
  bool stopped_ = false;
};

// A value shared by any two Names that OpenSSL's X509_NAME_cmp finds equal (that compares
// canonical forms: string types unified, case and spacing folded, the entries of one RDN
// unordered), computed from a Name's DER encoding. Different Names may share it too. nullopt
// for an encoding outside the plain form, which may then equal any Name.
std::optional<std::uint64_t> NameMatchKey(std::string_view name_der);

}  // namespace tls
