// Hashing, HMAC and randomness over Windows CNG (BCrypt); PEM certificates over CryptoAPI.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include "tls/cryptoapi.h"
#include <bcrypt.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "platform/crypto.h"

namespace platform {
namespace {

constexpr std::string_view kNoCertificates = "failed to load custom CA bundle PEM file";

std::string StatusText(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
  return text;
}

// Opened once and kept for the life of the process.
BCRYPT_ALG_HANDLE Provider(bool hmac) {
  static BCRYPT_ALG_HANDLE plain = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    return handle;
  }();
  static BCRYPT_ALG_HANDLE keyed = [] {
    BCRYPT_ALG_HANDLE handle = nullptr;
    BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr,
                                BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return handle;
  }();
  return hmac ? keyed : plain;
}

// CNG hashes only fail when the provider itself is missing; the digest then stays all zeros,
// which no server accepts as a signature, so the failure surfaces as a rejected request.
Digest Hash(bool hmac, std::string_view key, std::string_view data) {
  Digest digest{};
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(hmac), &hash, nullptr, 0,
                                       reinterpret_cast<PUCHAR>(const_cast<char*>(key.data())),
                                       static_cast<ULONG>(key.size()), 0))) {
    return digest;
  }
  bool ok = true;
  while (ok && !data.empty()) {
    ULONG chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(data.size());
    ok = BCRYPT_SUCCESS(
        BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0));
    data.remove_prefix(chunk);
  }
  if (!ok || !BCRYPT_SUCCESS(BCryptFinishHash(hash, digest.data(), digest.size(), 0))) {
    digest.fill(0);
  }
  BCryptDestroyHash(hash);
  return digest;
}

bool IsCertificateLabel(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE";
}

}  // namespace

Digest Sha256(std::string_view data) { return Hash(false, {}, data); }

Digest HmacSha256(std::string_view key, std::string_view data) { return Hash(true, key, data); }

Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    ULONG chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<ULONG>(buffer.size());
    NTSTATUS status =
        BCryptGenRandom(nullptr, buffer.data(), chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) return Fail("random source failed: " + StatusText(status));
    buffer = buffer.subspan(chunk);
  }
  return {};
}

Result<HCERTSTORE> PemCertificateStore(std::string_view pem, int* count) {
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return Fail(ErrorText(GetLastError()));
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  int added = 0;
  SubjectTally tally;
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
      std::string_view block = label == "CERTIFICATE" ? pem.substr(pos, block_end - pos)
                                                      : pem.substr(body_start, end - body_start);
      DWORD flags = label == "CERTIFICATE" ? CRYPT_STRING_BASE64HEADER : CRYPT_STRING_BASE64;
      DWORD size = 0;
      PCCERT_CONTEXT cert = nullptr;
      if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), flags, nullptr,
                               &size, nullptr, nullptr)) {
        std::vector<BYTE> der(size);
        if (CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), flags, der.data(),
                                 &size, nullptr, nullptr) &&
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_ALWAYS, &cert)) {
          ++added;
        }
      }
      if (cert != nullptr) {
        const CERT_NAME_BLOB& subject = cert->pCertInfo->Subject;
        Result<void> counted = tally.Add(
            std::string_view(reinterpret_cast<const char*>(subject.pbData), subject.cbData),
            std::string_view(reinterpret_cast<const char*>(cert->pbCertEncoded),
                             cert->cbCertEncoded));
        CertFreeCertificateContext(cert);
        if (!counted) {
          CertCloseStore(store, 0);
          return tl::make_unexpected(counted.error());
        }
      }
    }
    pos = block_end;
  }
  if (added == 0) {
    CertCloseStore(store, 0);
    return Fail(std::string(kNoCertificates));
  }
  if (count != nullptr) *count = added;
  return store;
}

Result<int> CountPemCertificates(std::string_view pem) {
  int count = 0;
  Result<HCERTSTORE> store = PemCertificateStore(pem, &count);
  if (!store) return tl::make_unexpected(store.error());
  CertCloseStore(*store, 0);
  return count;
}

}  // namespace platform
