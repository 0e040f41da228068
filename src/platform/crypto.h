// Hashing, message authentication and random bytes, implemented by one file per OS
// (crypto_openssl.cc, crypto_bcrypt.cc).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "common/error.h"

namespace platform {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);
// The SHA-256 of the pieces `next` yields in turn, up to the first empty one: the hash of data
// that is never held whole.
Digest Sha256OfPieces(const std::function<std::string_view()>& next);
Digest HmacSha256(std::string_view key, std::string_view data);

// Fills the buffer from the OS's cryptographic random source.
Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer);

}  // namespace platform
