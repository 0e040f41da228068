// Hashing, message authentication and certificate parsing, implemented by one file per OS
// (crypto_openssl.cc here).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "common/error.h"

namespace platform {

using Digest = std::array<std::uint8_t, 32>;

Digest Sha256(std::string_view data);
Digest HmacSha256(std::string_view key, std::string_view data);

// Fills the buffer from the OS's cryptographic random source.
Result<void> CryptoRandomBytes(std::span<std::uint8_t> buffer);

// The most certificates of a CA bundle that may share one subject name, the same certificate
// twice counting once. A chain that names an issuer is handed every certificate with its name,
// each parsed in full: no real bundle holds more than a few under one name, and a bundle of
// thousands would make each handshake parse them all.
inline constexpr std::size_t kMaxCertificatesPerSubject = 100;

// Checks that a PEM text holds at least one X.509 certificate, and no more than
// kMaxCertificatesPerSubject different ones with the same subject Name (the same DER); returns
// how many it holds. Fails with "failed to load custom CA bundle PEM file" when it holds none,
// else with "failed to load custom CA bundle PEM file: more than 100 certificates have the
// same subject name". With OpenSSL the certificates' keys are not decoded: the TLS library
// decodes those of the certificates a chain asks for.
Result<int> CountPemCertificates(std::string_view pem);

// Counts a CA bundle's certificates by subject name as they are read.
class SubjectTally {
 public:
  // Counts one more certificate, given as its subject Name's DER and its own; fails once more
  // than kMaxCertificatesPerSubject different ones have the same subject.
  Result<void> Add(std::string_view subject, std::string_view der) {
    std::unordered_set<std::size_t>& same = seen_[std::string(subject)];
    same.insert(std::hash<std::string_view>()(der));
    if (same.size() <= kMaxCertificatesPerSubject) return {};
    return Fail("failed to load custom CA bundle PEM file: more than " +
                std::to_string(kMaxCertificatesPerSubject) +
                " certificates have the same subject name");
  }

 private:
  // Per subject, the hashes of the different certificates under it.
  std::unordered_map<std::string, std::unordered_set<std::size_t>> seen_;
};

}  // namespace platform
