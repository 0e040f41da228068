// The certificates of a PEM text as CryptoAPI decodes them.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <wincrypt.h>
// clang-format on

#include <optional>
#include <string>
#include <vector>

#include "tls/pem_reader.h"

namespace tls {
namespace {

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

// The certificate that one block's base64 decodes to, with its subject; nullopt when it does
// not decode.
std::optional<Certificate> Decode(std::string_view block, DWORD flags) {
  DWORD size = 0;
  if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), flags, nullptr, &size,
                            nullptr, nullptr)) {
    return std::nullopt;
  }
  std::vector<BYTE> der(size);
  if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), flags, der.data(),
                            &size, nullptr, nullptr)) {
    return std::nullopt;
  }
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (cert == nullptr) return std::nullopt;
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  Certificate certificate{
      .der = std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded),
      .subject = std::string(reinterpret_cast<const char*>(subject.pbData), subject.cbData)};
  CertFreeCertificateContext(cert);
  return certificate;
}

}  // namespace

std::vector<Certificate> ReadPemCertificates(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::vector<Certificate> certificates;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    std::size_t label_start = pos + kBegin.size();
    std::size_t label_end = pem.find(kDashes, label_start);
    if (label_end == std::string_view::npos) break;
    std::string_view label = pem.substr(label_start, label_end - label_start);
    std::string end_line = "-----END " + std::string(label) + "-----";
    std::size_t end = pem.find(end_line, label_end);
    if (end == std::string_view::npos) break;
    std::size_t block_end = end + end_line.size();
    if (IsCertificateLabel(label)) {
      // CRYPT_STRING_BASE64HEADER wants the "-----BEGIN CERTIFICATE-----" form; an older
      // "X509 CERTIFICATE" block is handed over as bare base64.
      std::size_t body_start = label_end + kDashes.size();
      std::optional<Certificate> certificate =
          label == "CERTIFICATE"
              ? Decode(pem.substr(pos, block_end - pos), CRYPT_STRING_BASE64HEADER)
              : Decode(pem.substr(body_start, end - body_start), CRYPT_STRING_BASE64);
      if (certificate) certificates.push_back(std::move(*certificate));
    }
    pos = block_end;
  }
  return certificates;
}

}  // namespace tls
