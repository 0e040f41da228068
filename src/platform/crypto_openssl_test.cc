// What is built here over libcrypto held against OpenSSL's own: the HMAC against its HMAC.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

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

}  // namespace
}  // namespace platform
