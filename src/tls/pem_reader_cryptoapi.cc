// A certificate's DER as CryptoAPI decodes it.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <wincrypt.h>
// clang-format on

#include <optional>
#include <string>

#include "tls/pem_reader.h"

namespace tls {

std::optional<Certificate> DecodeCertificate(std::string der) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (cert == nullptr) return std::nullopt;
  const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
  Certificate certificate{
      .der = std::string(reinterpret_cast<const char*>(cert->pbCertEncoded), cert->cbCertEncoded),
      .subject = std::string(reinterpret_cast<const char*>(subject.pbData), subject.cbData)};
  CertFreeCertificateContext(cert);
  return certificate;
}

}  // namespace tls
