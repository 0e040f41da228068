// Hashing, HMAC, randomness and PEM parsing over OpenSSL's libcrypto.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <climits>

#include "platform/crypto.h"

namespace platform {

Digest Sha256(std::string_view data) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return digest;
}

Digest HmacSha256(std::string_view key, std::string_view data) {
  Digest digest;
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  return digest;
}

Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer) {
  while (!buffer.empty()) {
    int chunk = buffer.size() > INT_MAX ? INT_MAX : static_cast<int>(buffer.size());
    if (RAND_bytes(buffer.data(), chunk) != 1) {
      char text[256];
      ERR_error_string_n(ERR_get_error(), text, sizeof text);
      return Fail(std::string("random source failed: ") + text);
    }
    buffer = buffer.subspan(static_cast<std::size_t>(chunk));
  }
  return {};
}

Result<int> CountPemCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int count = 0;
  if (bio != nullptr) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_free(cert);
      ++count;
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  if (count == 0) return Fail("failed to load custom CA bundle PEM file");
  return count;
}

Result<void> CheckPemCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool found = cert != nullptr;
  X509_free(cert);
  BIO_free(bio);
  ERR_clear_error();
  if (!found) return Fail("failed to load custom CA bundle PEM file");
  return {};
}

}  // namespace platform
