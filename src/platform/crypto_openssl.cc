// Hashing, HMAC and randomness over OpenSSL's libcrypto.
//
// SHA-256 goes through libcrypto's low-level functions (deprecated in OpenSSL 3, still part of
// its ABI) rather than EVP: the first EVP digest of a process sets up the whole library
// context (the configuration file, error strings, every algorithm's name), which costs several
// times what the rest of an HTTP send does. TLS sets that context up on its own when it is used.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <cstring>

#include "platform/crypto.h"

namespace platform {
namespace {

class Sha256Context {
 public:
  Sha256Context() { SHA256_Init(&ctx_); }
  ~Sha256Context() { OPENSSL_cleanse(&ctx_, sizeof ctx_); }
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;

  void Update(const void* data, std::size_t size) { SHA256_Update(&ctx_, data, size); }
  void Update(std::string_view data) { Update(data.data(), data.size()); }
  Digest Final() {
    Digest digest;
    SHA256_Final(digest.data(), &ctx_);
    return digest;
  }

 private:
  SHA256_CTX ctx_;
};

}  // namespace

Digest Sha256(std::string_view data) {
  Sha256Context ctx;
  ctx.Update(data);
  return ctx.Final();
}

Digest Sha256OfPieces(const std::function<std::string_view()>& next) {
  Sha256Context ctx;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) ctx.Update(piece);
  return ctx.Final();
}

// HMAC (RFC 2104) over SHA-256, whose blocks are 64 bytes.
Digest HmacSha256(std::string_view key, std::string_view data) {
  constexpr std::size_t kBlockSize = SHA256_CBLOCK;
  unsigned char pad[kBlockSize] = {};
  if (key.size() > kBlockSize) {
    Digest hashed = Sha256(key);
    std::memcpy(pad, hashed.data(), hashed.size());
    OPENSSL_cleanse(hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(pad, key.data(), key.size());
  }
  for (unsigned char& byte : pad) byte ^= 0x36;
  Sha256Context inner;
  inner.Update(pad, kBlockSize);
  inner.Update(data);
  Digest inner_digest = inner.Final();
  for (unsigned char& byte : pad) byte ^= 0x36 ^ 0x5c;
  Sha256Context outer;
  outer.Update(pad, kBlockSize);
  outer.Update(inner_digest.data(), inner_digest.size());
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner_digest.data(), inner_digest.size());
  return outer.Final();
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

}  // namespace platform
