// Hashing, message authentication and certificate parsing, implemented by one file per OS
// (crypto_openssl.cc here).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/error.h"

namespace platform {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// Fills the buffer from the OS's cryptographic random source.
Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer);

// Checks that a PEM text holds at least one X.509 certificate; returns how many it holds.
// Fails with "failed to load custom CA bundle PEM file" when it holds none.
Result<int> CountPemCertificates(std::string_view pem);

// Checks that a PEM text holds at least one X.509 certificate by reading the first one only;
// the TLS library reads them all when it connects. Accepts exactly the texts that
// CountPemCertificates accepts, with the same failure text.
Result<void> CheckPemCertificate(std::string_view pem);

}  // namespace platform
