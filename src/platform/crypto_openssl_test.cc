// What is built here over libcrypto held against OpenSSL's own: the HMAC against its HMAC,
// the CA bundle checks against reading the text with PEM_read_bio_X509.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "fakes/certificates_openssl.h"
#include "gtest/gtest.h"
#include "platform/crypto.h"

namespace platform {
namespace {

Digest OpenSslHmac(const std::string& key, const std::string& data) {
  Digest digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &length);
  EXPECT_EQ(length, digest.size());
  return digest;
}

TEST(HmacSha256, AgreesWithOpenSslHmac) {
  std::mt19937 random(4231);
  auto bytes = [&](std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random());
    return text;
  };
  for (std::size_t key_size = 0; key_size <= 200; ++key_size) {
    for (std::size_t data_size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000}) {
      const std::string key = bytes(key_size);
      const std::string data = bytes(data_size);
      ASSERT_EQ(HmacSha256(key, data), OpenSslHmac(key, data))
          << "key of " << key_size << " bytes, data of " << data_size;
    }
  }
}

// The configuration's check of a CA bundle accepts a text exactly when PEM_read_bio_X509 reads
// a first certificate from it, and counts what a loop of it reads.
TEST(CountPemCertificates, AcceptsWhatPemReadBioX509Reads) {
  const fakes::Key key = fakes::MakeKey();
  const fakes::Cert cert = fakes::MakeCert({.common_name = "Test Root CA", .key = key.get()});
  int accepted = 0, count = 0;
  for (const std::string& damaged : fakes::DamagedCertificates(fakes::Der(cert.get()))) {
    for (const std::string& pem :
         {fakes::PemBlock("CERTIFICATE", damaged),
          fakes::PemBlock("CERTIFICATE", damaged) + fakes::Pem(cert.get())}) {
      const std::size_t eager = fakes::EagerCertificates(pem).size();
      const Result<int> counted = CountPemCertificates(pem);
      ASSERT_EQ(counted.has_value(), eager > 0) << pem;
      if (!counted) {
        EXPECT_EQ(counted.error().text, "failed to load custom CA bundle PEM file");
      }
      ASSERT_EQ(counted.has_value() ? static_cast<std::size_t>(*counted) : 0, eager) << pem;
      accepted += counted.has_value();
      ++count;
    }
  }
  // Both outcomes must have come up for the comparison to mean something.
  EXPECT_GT(accepted, count / 10) << "of " << count;
  EXPECT_LT(accepted, count * 9 / 10) << "of " << count;
}

}  // namespace
}  // namespace platform
