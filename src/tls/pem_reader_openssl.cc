// A certificate's DER as OpenSSL decodes it, cheaply for plain DER.
//
// d2i_X509 decodes the first element of the bytes and ignores what follows, with the library's
// general ASN.1 decoder, and turns the public key into a key object; for a system-size bundle
// that is most of what a send costs. Here a certificate in plain DER (definite minimal lengths,
// the usual string and time types, no optional oddities) is checked by a walk over its bytes,
// each rule of which is at least as strict as the library's decoder; d2i_X509 accepts every
// certificate that passes (see IsPlainCertificate). Whatever is not plain goes to OpenSSL's own
// decoder, so the outcome is always the library's.
#include "tls/pem_reader_openssl.h"

#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "tls/pem_reader.h"

namespace tls {
namespace {

unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// ---- Plain DER ----------------------------------------------------------------------------------

// The elements of a DER encoding, one after another: one-byte tags, definite lengths in their
// shortest form.
class DerReader {
 public:
  explicit DerReader(std::string_view der) : rest_(der) {}

  bool empty() const { return rest_.empty(); }
  unsigned char NextTag() const { return rest_.empty() ? 0 : Byte(rest_[0]); }
  bool NextIs(unsigned char tag) const { return !rest_.empty() && NextTag() == tag; }

  // `content` gets what follows the element's header; `element`, if given, the whole element.
  bool Read(unsigned char tag, std::string_view& content, std::string_view* element = nullptr) {
    if (rest_.size() < 2 || Byte(rest_[0]) != tag) return false;
    std::size_t length = Byte(rest_[1]);
    std::size_t header = 2;
    if (length >= 0x80) {
      const std::size_t digits = length - 0x80;
      if (digits == 0 || digits > 3 || rest_.size() < 2 + digits || Byte(rest_[2]) == 0) {
        return false;
      }
      length = 0;
      for (std::size_t i = 0; i < digits; ++i) length = length << 8 | Byte(rest_[2 + i]);
      if (length < 0x80) return false;
      header += digits;
    }
    if (rest_.size() - header < length) return false;
    content = rest_.substr(header, length);
    if (element != nullptr) *element = rest_.substr(0, header + length);
    rest_.remove_prefix(header + length);
    return true;
  }

 private:
  std::string_view rest_;
};

constexpr unsigned char kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                        kNull = 0x05, kOid = 0x06, kUtf8String = 0x0c, kPrintableString = 0x13,
                        kT61String = 0x14, kIa5String = 0x16, kUtcTime = 0x17,
                        kGeneralizedTime = 0x18, kSequence = 0x30, kSet = 0x31, kVersionTag = 0xa0,
                        kExtensionsTag = 0xa3;

// As OpenSSL requires: content, no sub-identifier starting with 0x80, the last one ended.
bool ReadOid(DerReader& in, std::string_view* oid = nullptr) {
  std::string_view content;
  if (!in.Read(kOid, content) || content.empty() || (Byte(content.back()) & 0x80) != 0) {
    return false;
  }
  for (std::size_t i = 0; i < content.size(); ++i) {
    if (Byte(content[i]) == 0x80 && (i == 0 || (Byte(content[i - 1]) & 0x80) == 0)) return false;
  }
  if (oid != nullptr) *oid = content;
  return true;
}

// Non-negative and without padding: OpenSSL refuses only empty or padded integers.
bool ReadPlainInteger(DerReader& in, std::string_view& value) {
  if (!in.Read(kInteger, value) || value.empty() || (Byte(value[0]) & 0x80) != 0) return false;
  return value.size() == 1 || Byte(value[0]) != 0 || (Byte(value[1]) & 0x80) != 0;
}

// A bit string of whole bytes (OpenSSL accepts up to seven unused bits).
bool ReadPlainBits(DerReader& in) {
  std::string_view bits;
  return in.Read(kBitString, bits) && bits.size() >= 2 && bits[0] == 0;
}

// An algorithm with no parameters, NULL, or a named curve.
bool ReadPlainAlgorithm(DerReader& in, std::string_view* element) {
  std::string_view content, parameters;
  if (!in.Read(kSequence, content, element)) return false;
  DerReader algorithm(content);
  if (!ReadOid(algorithm)) return false;
  if (algorithm.NextIs(kNull)) {
    if (!algorithm.Read(kNull, parameters) || !parameters.empty()) return false;
  } else if (algorithm.NextIs(kOid)) {
    if (!ReadOid(algorithm)) return false;
  }
  return algorithm.empty();
}

int Digits(std::string_view text, std::size_t at, std::size_t count) {
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

// "YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ", naming a real moment (OpenSSL 3.0 checks only that the
// tag fits; a stricter check is no harm).
bool ReadPlainTime(DerReader& in) {
  std::string_view time;
  std::size_t year_digits = 0;
  if (in.NextIs(kUtcTime)) {
    if (!in.Read(kUtcTime, time)) return false;
    year_digits = 2;
  } else if (!in.Read(kGeneralizedTime, time)) {
    return false;
  } else {
    year_digits = 4;
  }
  if (time.size() != year_digits + 11 || time.back() != 'Z') return false;
  for (std::size_t i = 0; i + 1 < time.size(); ++i) {
    if (time[i] < '0' || time[i] > '9') return false;
  }
  int year = Digits(time, 0, year_digits);
  if (year_digits == 2) year += year < 50 ? 2000 : 1900;
  const int month = Digits(time, year_digits, 2), day = Digits(time, year_digits + 2, 2);
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  if (day > kDays[static_cast<std::size_t>(month - 1)] + (month == 2 && leap ? 1 : 0)) return false;
  return Digits(time, year_digits + 4, 2) <= 23 && Digits(time, year_digits + 6, 2) <= 59 &&
         Digits(time, year_digits + 8, 2) <= 59;
}

// UTF-8 as RFC 3629 has it (shortest forms, no surrogates, up to U+10FFFF), which OpenSSL's
// conversion of names to their canonical form accepts.
bool IsStrictUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char lead = Byte(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t extra = 0;
    std::uint32_t code = 0, least = 0;
    if ((lead & 0xe0) == 0xc0) {
      extra = 1, code = lead & 0x1f, least = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
      extra = 2, code = lead & 0x0f, least = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
      extra = 3, code = lead & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const unsigned char next = Byte(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      code = code << 6 | (next & 0x3f);
    }
    if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// Printable ASCII in a PrintableString, TeletexString or IA5String, strict UTF-8 in a
// UTF8String: types that OpenSSL's canonical form turns into the same UTF-8 bytes.
bool IsPlainNameValue(unsigned char tag, std::string_view value) {
  if (value.empty()) return false;
  if (tag == kUtf8String) return IsStrictUtf8(value);
  if (tag != kPrintableString && tag != kT61String && tag != kIa5String) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

class Fnv1a {
 public:
  void Add(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ull;
  }
  void Add(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) Add(static_cast<unsigned char>(value >> shift));
  }
  std::uint64_t hash() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ull;
};

// Whitespace as OpenSSL's canonical form sees it (it keeps one space inside a value, which the
// key drops too).
bool IsCanonicalSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Walks the RDNs of a Name in plain form: non-empty SETs of (OID, plain string) pairs. With
// `key`, computes NameMatchKey: each pair hashed from its OID and its value less whitespace and
// with ASCII letters in lower case (what is left of OpenSSL's canonical value after the same
// steps, so equal canonical values give equal hashes); the pairs of one SET added up, as the
// canonical encoding sorts them.
bool WalkPlainName(std::string_view rdns, std::uint64_t* key) {
  DerReader sets(rdns);
  Fnv1a name_hash;
  if (sets.empty()) return false;
  while (!sets.empty()) {
    std::string_view set_content;
    if (!sets.Read(kSet, set_content)) return false;
    DerReader pairs(set_content);
    if (pairs.empty()) return false;
    std::uint64_t set_sum = 0;
    while (!pairs.empty()) {
      std::string_view pair_content, oid, value;
      if (!pairs.Read(kSequence, pair_content)) return false;
      DerReader pair(pair_content);
      if (!ReadOid(pair, &oid)) return false;
      const unsigned char tag = pair.NextTag();
      if (!pair.Read(tag, value) || !pair.empty() || !IsPlainNameValue(tag, value)) return false;
      if (key != nullptr) {
        Fnv1a pair_hash;
        pair_hash.Add(static_cast<std::uint64_t>(oid.size()));
        for (char c : oid) pair_hash.Add(Byte(c));
        for (char c : value) {
          if (!IsCanonicalSpace(c)) pair_hash.Add(Byte(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
        }
        set_sum += pair_hash.hash();
      }
    }
    name_hash.Add(set_sum);
  }
  if (key != nullptr) *key = name_hash.hash();
  return true;
}

bool ReadPlainName(DerReader& in, std::string_view* element, std::uint64_t* key) {
  std::string_view rdns;
  return in.Read(kSequence, rdns, element) && WalkPlainName(rdns, key);
}

// Extensions: a non-empty list of (OID, critical flag if set, OCTET STRING), no OID twice.
// OpenSSL does not look inside the values when decoding.
bool IsPlainExtensions(std::string_view tagged) {
  DerReader outer(tagged);
  std::string_view list_content;
  if (!outer.Read(kSequence, list_content) || !outer.empty()) return false;
  DerReader list(list_content);
  std::array<std::string_view, 32> seen;
  std::size_t count = 0;
  if (list.empty()) return false;
  while (!list.empty()) {
    std::string_view extension_content, oid, flag, value;
    if (!list.Read(kSequence, extension_content)) return false;
    DerReader extension(extension_content);
    if (!ReadOid(extension, &oid)) return false;
    if (extension.NextIs(kBoolean) &&
        (!extension.Read(kBoolean, flag) || flag.size() != 1 || Byte(flag[0]) != 0xff)) {
      return false;
    }
    if (!extension.Read(kOctetString, value) || !extension.empty()) return false;
    if (count == seen.size()) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (seen[i] == oid) return false;
    }
    seen[count++] = oid;
  }
  return true;
}

// A certificate in plain DER that fills `der` exactly: version 3 with extensions or no version
// field and none, a positive serial, the same signature algorithm inside and out, plain names,
// times and algorithms, no unique identifiers. `subject` gets the subject Name's element,
// `subject_key` its NameMatchKey.
bool IsPlainCertificate(std::string_view der, std::string_view& subject,
                        std::uint64_t& subject_key) {
  DerReader block(der);
  std::string_view certificate, tbs, inner_algorithm, outer_algorithm;
  if (!block.Read(kSequence, certificate) || !block.empty()) return false;
  DerReader outer(certificate);
  if (!outer.Read(kSequence, tbs) || !ReadPlainAlgorithm(outer, &outer_algorithm) ||
      !ReadPlainBits(outer) || !outer.empty()) {
    return false;
  }
  DerReader fields(tbs);
  bool version3 = false;
  if (fields.NextIs(kVersionTag)) {
    std::string_view tagged, version;
    if (!fields.Read(kVersionTag, tagged)) return false;
    DerReader inner(tagged);
    if (!inner.Read(kInteger, version) || !inner.empty() || version != "\x02") return false;
    version3 = true;
  }
  std::string_view serial, validity, key_info, extensions;
  if (!ReadPlainInteger(fields, serial) || !ReadPlainAlgorithm(fields, &inner_algorithm) ||
      inner_algorithm != outer_algorithm || !ReadPlainName(fields, nullptr, nullptr) ||
      !fields.Read(kSequence, validity) || !ReadPlainName(fields, &subject, &subject_key) ||
      !fields.Read(kSequence, key_info)) {
    return false;
  }
  DerReader times(validity);
  if (!ReadPlainTime(times) || !ReadPlainTime(times) || !times.empty()) return false;
  DerReader key(key_info);
  if (!ReadPlainAlgorithm(key, nullptr) || !ReadPlainBits(key) || !key.empty()) return false;
  if (fields.NextIs(kExtensionsTag) &&
      (!version3 || !fields.Read(kExtensionsTag, extensions) || !IsPlainExtensions(extensions))) {
    return false;
  }
  return fields.empty();
}

// ---- OpenSSL's decoder, for what is not plain ---------------------------------------------------

// A certificate with the same ASN.1 layout as OpenSSL's own X509 type, decoded by the same
// decoder with the same types for every field (names, algorithms, validity, extensions), but
// without turning the public key into a key object, which is what makes a full parse
// expensive. It accepts exactly the encodings that d2i_X509 accepts; the tests hold the two
// side by side on many damaged certificates.
struct PublicKeyShape {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
};

struct TbsShape {
  ASN1_INTEGER* version;
  ASN1_INTEGER* serial;
  X509_ALGOR* signature;
  X509_NAME* issuer;
  X509_VAL* validity;
  X509_NAME* subject;
  PublicKeyShape* key;
  ASN1_BIT_STRING* issuer_uid;
  ASN1_BIT_STRING* subject_uid;
  STACK_OF(X509_EXTENSION) * extensions;
};

struct CertificateShape {
  TbsShape* tbs;
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* signature;
};

// clang-format off
ASN1_SEQUENCE(PublicKeyShape) = {
  ASN1_SIMPLE(PublicKeyShape, algorithm, X509_ALGOR),
  ASN1_SIMPLE(PublicKeyShape, key, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(PublicKeyShape);

ASN1_SEQUENCE(TbsShape) = {
  ASN1_EXP_OPT(TbsShape, version, ASN1_INTEGER, 0),
  ASN1_SIMPLE(TbsShape, serial, ASN1_INTEGER),
  ASN1_SIMPLE(TbsShape, signature, X509_ALGOR),
  ASN1_SIMPLE(TbsShape, issuer, X509_NAME),
  ASN1_SIMPLE(TbsShape, validity, X509_VAL),
  ASN1_SIMPLE(TbsShape, subject, X509_NAME),
  ASN1_SIMPLE(TbsShape, key, PublicKeyShape),
  ASN1_IMP_OPT(TbsShape, issuer_uid, ASN1_BIT_STRING, 1),
  ASN1_IMP_OPT(TbsShape, subject_uid, ASN1_BIT_STRING, 2),
  ASN1_EXP_SEQUENCE_OF_OPT(TbsShape, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(TbsShape);

ASN1_SEQUENCE(CertificateShape) = {
  ASN1_SIMPLE(CertificateShape, tbs, TbsShape),
  ASN1_SIMPLE(CertificateShape, algorithm, X509_ALGOR),
  ASN1_SIMPLE(CertificateShape, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(CertificateShape);
// clang-format on

struct ShapeDeleter {
  void operator()(CertificateShape* shape) const {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(shape), ASN1_ITEM_rptr(CertificateShape));
  }
};

// The subject Name's DER of a certificate that OpenSSL decodes; nullopt if it does not.
std::optional<std::string> DecodedSubject(std::string_view der) {
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(der.data());
  ERR_set_mark();  // a refused encoding leaves its reasons queued
  std::unique_ptr<CertificateShape, ShapeDeleter> shape(
      reinterpret_cast<CertificateShape*>(ASN1_item_d2i(
          nullptr, &cursor, static_cast<long>(der.size()), ASN1_ITEM_rptr(CertificateShape))));
  std::optional<std::string> subject;
  unsigned char* encoded = nullptr;
  const int size = shape != nullptr ? i2d_X509_NAME(shape->tbs->subject, &encoded) : -1;
  if (size > 0) {
    subject.emplace(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(size));
  }
  OPENSSL_free(encoded);
  ERR_pop_to_mark();
  return subject;
}

}  // namespace

std::optional<Certificate> DecodeCertificate(std::string der) {
  Certificate certificate{.der = std::move(der)};
  std::string_view subject;
  std::uint64_t subject_key = 0;
  if (IsPlainCertificate(certificate.der, subject, subject_key)) {
    certificate.subject = subject;
    certificate.subject_key = subject_key;
  } else if (std::optional<std::string> decoded = DecodedSubject(certificate.der)) {
    certificate.subject = std::move(*decoded);
    certificate.subject_key = NameMatchKey(certificate.subject);
  } else {
    return std::nullopt;
  }
  return certificate;
}

std::optional<std::uint64_t> NameMatchKey(std::string_view name_der) {
  DerReader in(name_der);
  std::string_view rdns;
  std::uint64_t key = 0;
  if (!in.Read(kSequence, rdns) || !in.empty() || !WalkPlainName(rdns, &key)) return std::nullopt;
  return key;
}

}  // namespace tls
