// A CA bundle: the certificates of a PEM file whose certificates are the only trusted roots.
// The configuration reads the file's text once, into this value, and the transport is handed
// the value: no handshake reads the text again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "tls/certificate.h"

namespace tls {

// The most certificates of a CA bundle that may share one subject name, the same certificate
// twice counting once. A chain that names an issuer is handed every certificate with its name,
// each parsed in full: no real bundle holds more than a few under one name, and a bundle of
// thousands would make each handshake parse them all.
inline constexpr std::size_t kMaxCertificatesPerSubject = 100;

class CaBundle {
 public:
  // Every certificate of the PEM text, as many as it holds, none at all included: for a file
  // whose size is not the user's to choose (a system's CA file). A user's bundle is read with
  // LoadCaBundle.
  static std::shared_ptr<const CaBundle> Read(std::string_view pem);

  explicit CaBundle(std::vector<Certificate> certificates);

  // In the order of the text.
  const std::vector<Certificate>& certificates() const { return certificates_; }
  std::size_t size() const { return certificates_.size(); }
  bool empty() const { return certificates_.empty(); }

  // The positions of the certificates whose subject may equal a name with the match key
  // `subject_key`, in bundle order: those with that key and those without one; every position
  // for a name without a key.
  std::vector<std::size_t> Candidates(std::optional<std::uint64_t> subject_key) const;

 private:
  std::vector<Certificate> certificates_;
  std::vector<std::pair<std::uint64_t, std::size_t>> by_key_;  // sorted by key, then position
  std::vector<std::size_t> unkeyed_;                           // positions, in order
};

// What a CA bundle's file holds. A load takes only PEM text with certificates in it; the
// others are what such a file commonly turns out to hold instead.
enum class BundleContent {
  kNotRead,  // no bundle, or its file could not be read
  kPem,      // PEM text (with or without certificates a load can take)
  kDer,      // one certificate in binary DER form (a ".cer" as Windows exports it by default)
  kUtf16,    // UTF-16 text
  kNeither,  // something else
};

// What a file's bytes hold, for telling why it gave no certificate; never kNotRead.
BundleContent ContentOf(std::string_view bytes);

// The user's CA bundle from its PEM text. Fails with "failed to load custom CA bundle PEM
// file" when it holds no certificate, and with "failed to load custom CA bundle PEM file: more
// than 100 certificates have the same subject name" when more than kMaxCertificatesPerSubject
// different ones share a subject.
Result<std::shared_ptr<const CaBundle>> LoadCaBundle(std::string_view pem);

}  // namespace tls
