/*
 * Turns PEM text into an immutable, shared set of certificates that can be searched by subject.
 * LoadCaBundle refuses text that yields no certificate or too many different ones under one
 * subject, while CaBundle::Read skips both checks. The constructor indexes certificates by
 * position, and Candidates answers from that index in bundle order. ContentOf stands apart and
 * classifies raw bytes without building a bundle.
 */
#include "tls/ca_bundle.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/text_encoding.h"
#include "tls/certificate_subject.h"
#include "tls/pem_reader.h"

namespace tls {
namespace {

constexpr std::string_view kNoCertificates = "failed to load custom CA bundle PEM file";

// Fails once more than kMaxCertificatesPerSubject different certificates share a subject, as
// names are compared: every spelling of one name counts toward the same cap.
Result<void> CheckSubjects(const std::vector<Certificate>& certificates) {
  // Per subject, the hashes of the different certificates under it.
  std::unordered_map<std::string, std::unordered_set<std::size_t>> seen;
  for (const Certificate& certificate : certificates) {
    // A subject without a key (a Name the reading cannot follow) is one by its bytes alone.
    std::optional<std::string> key = SubjectNameKey(certificate.subject);
    // The "=" and "#" prefixes keep the two kinds of key apart, so raw subject bytes can't land in
    // the group of a derived key that happens to match them.
    std::unordered_set<std::size_t>& same = seen[key ? "=" + *key : "#" + certificate.subject];
    // A repeated certificate hashes alike and leaves the set unchanged, so only different ones
    // move toward the cap.
    same.insert(std::hash<std::string_view>()(certificate.der));
    if (same.size() > kMaxCertificatesPerSubject) {
      return Fail(std::string(kNoCertificates) + ": more than " +
                  std::to_string(kMaxCertificatesPerSubject) +
                  " certificates have the same subject name");
    }
  }
  return {};
}

// One DER certificate: a SEQUENCE whose length, in the long form any certificate needs, spans
// the whole file.
bool IsDerCertificate(std::string_view bytes) {
  if (bytes.size() < 4 || bytes[0] != '\x30') return false;
  // Flipping the top bit turns 0x82 into 2, while a short-form length such as 0x45 becomes 0xc5
  // and fails the range check below, as does 0x80, which becomes 0.
  const auto length_bytes = static_cast<std::size_t>(static_cast<unsigned char>(bytes[1]) ^ 0x80);
  if (length_bytes < 1 || length_bytes > 3 || bytes.size() < 2 + length_bytes) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < length_bytes; ++i) {
    length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  }
  // For 30 82 03 10 the length is 0x310, or 784, so the file must be exactly 788 bytes; trailing
  // bytes make it fail.
  return 2 + length_bytes + length == bytes.size();
}

}  // namespace

BundleContent ContentOf(std::string_view bytes) {
  // The marker may stand anywhere, so text before the first block still counts as PEM.
  if (bytes.find("-----BEGIN ") != std::string_view::npos) return BundleContent::kPem;
  if (IsDerCertificate(bytes)) return BundleContent::kDer;
  if (text_encoding::LooksLikeUtf16(bytes)) return BundleContent::kUtf16;
  return BundleContent::kNeither;
}

std::shared_ptr<const CaBundle> CaBundle::Read(std::string_view pem) {
  return std::make_shared<const CaBundle>(ReadPemCertificates(pem));
}

CaBundle::CaBundle(std::vector<Certificate> certificates) : certificates_(std::move(certificates)) {
  // Reads the member, since the parameter has been moved from. Ascending positions leave unkeyed_
  // sorted, which the merge in Candidates needs.
  for (std::size_t i = 0; i < certificates_.size(); ++i) {
    if (certificates_[i].subject_key) {
      by_key_.emplace_back(*certificates_[i].subject_key, i);
    } else {
      unkeyed_.push_back(i);
    }
  }
  std::sort(by_key_.begin(), by_key_.end());
}

std::vector<std::size_t> CaBundle::Candidates(std::optional<std::uint64_t> subject_key) const {
  std::vector<std::size_t> positions;
  if (!subject_key) {
    positions.resize(certificates_.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    return positions;
  }
  // Position 0 is the lowest possible, so the search lands on the first entry with this key.
  auto first = std::lower_bound(by_key_.begin(), by_key_.end(),
                                std::pair<std::uint64_t, std::size_t>(*subject_key, 0));
  for (auto it = first; it != by_key_.end() && it->first == *subject_key; ++it) {
    positions.push_back(it->second);
  }
  if (!unkeyed_.empty()) {
    std::vector<std::size_t> merged;
    merged.reserve(positions.size() + unkeyed_.size());
    // Both inputs ascend and share no position, so the result is in bundle order without
    // duplicates: {0, 3} and {1, 4} give {0, 1, 3, 4}.
    std::merge(positions.begin(), positions.end(), unkeyed_.begin(), unkeyed_.end(),
               std::back_inserter(merged));
    positions = std::move(merged);
  }
  return positions;
}

Result<std::shared_ptr<const CaBundle>> LoadCaBundle(std::string_view pem) {
  std::vector<Certificate> certificates = ReadPemCertificates(pem);
  if (certificates.empty()) return Fail(std::string(kNoCertificates));
  if (Result<void> checked = CheckSubjects(certificates); !checked) {
    return tl::make_unexpected(checked.error());
  }
  return std::make_shared<const CaBundle>(std::move(certificates));
}

}  // namespace tls
