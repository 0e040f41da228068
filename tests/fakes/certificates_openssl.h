// Test certificates made with OpenSSL, their PEM and DER forms, damaged copies of them, the
// system's CA file, and what a loop of PEM_read_bio_X509 reads from a PEM text: the reference
// that the tool's own reading of bundles is held against.
#pragma once

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tls/system_roots.h"

namespace fakes {

struct OpenSslFree {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Cert = std::unique_ptr<X509, OpenSslFree>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Name = std::unique_ptr<X509_NAME, OpenSslFree>;

inline Key MakeKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// One attribute of a Name: its value's bytes as they are, in the given ASN.1 string type
// (V_ASN1_UTF8STRING...), in an RDN of its own or in the one before it.
struct NamePart {
  const char* field;
  int type;
  std::string value;
  bool joins_previous = false;
};

inline Name MakeName(const std::vector<NamePart>& parts) {
  Name name(X509_NAME_new());
  for (const NamePart& part : parts) {
    X509_NAME_add_entry_by_txt(name.get(), part.field, part.type,
                               reinterpret_cast<const unsigned char*>(part.value.data()),
                               static_cast<int>(part.value.size()), -1,
                               part.joins_previous ? -1 : 0);
  }
  return name;
}

struct CertFields {
  std::string common_name;
  EVP_PKEY* key;
  X509* issuer = nullptr;  // with issuer_key; self-signed when null
  EVP_PKEY* issuer_key = nullptr;
  bool ca = true;
  bool key_ids = true;  // subject and authority key identifiers, as real certificates carry
  long first_day = -1;  // validity, in days from now
  long last_day = 30;
  const X509_NAME* subject = nullptr;       // instead of O=ses-send tests, CN=common_name
  std::string alt_names = "DNS:localhost";  // a server's (not a CA's) names and addresses; ""
                                            // for none, leaving the common name alone
  std::string name_constraints;             // a CA's, as "permitted;DNS:example.org"
};

inline void AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

inline Cert MakeCert(const CertFields& fields) {
  // Several bytes long, as real serials are.
  static std::uint64_t serial = 0x0123456789abcdefull;
  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial++);
  if (fields.subject != nullptr) {
    X509_set_subject_name(cert.get(), fields.subject);
  } else {
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("ses-send tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(fields.common_name.c_str()),
                               -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), fields.issuer != nullptr ? X509_get_subject_name(fields.issuer)
                                                            : X509_get_subject_name(cert.get()));
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), fields.first_day * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), fields.last_day * 86400);
  X509_set_pubkey(cert.get(), fields.key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, fields.issuer != nullptr ? fields.issuer : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  if (fields.ca) {
    AddExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
    if (!fields.name_constraints.empty()) {
      AddExtension(cert.get(), &v3, NID_name_constraints,
                   ("critical," + fields.name_constraints).c_str());
    }
  } else {
    AddExtension(cert.get(), &v3, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
    if (!fields.alt_names.empty()) {
      AddExtension(cert.get(), &v3, NID_subject_alt_name, fields.alt_names.c_str());
    }
  }
  if (fields.key_ids) {
    AddExtension(cert.get(), &v3, NID_subject_key_identifier, "hash");
    if (fields.issuer != nullptr) {
      AddExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always");
    }
  }
  X509_sign(cert.get(), fields.issuer_key != nullptr ? fields.issuer_key : fields.key,
            EVP_sha256());
  return cert;
}

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

inline std::string Pem(const X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

inline std::string PemBlock(const char* label, const std::string& bytes) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  return BioText(bio);
}

// The DER encoding an OpenSSL i2d function gives.
template <typename T>
std::string Encoded(int (*i2d)(const T*, unsigned char**), const T* value) {
  unsigned char* data = nullptr;
  int size = i2d(value, &data);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return der;
}

inline std::string Der(const X509* cert) { return Encoded(i2d_X509, cert); }
inline std::string NameDer(const X509_NAME* name) { return Encoded(i2d_X509_NAME, name); }

// The PEM text with the first certificate's label replaced.
inline std::string Relabel(std::string pem, const std::string& label) {
  for (std::string marker : {"-----BEGIN ", "-----END "}) {
    std::size_t at = pem.find(marker + "CERTIFICATE-----");
    pem.replace(at + marker.size(), 11, label);
  }
  return pem;
}

// Where the elements of a DER encoding stand: every tag, length and first content byte, and
// every content byte of the primitive elements that carry text or identifiers.
struct DerPositions {
  std::vector<std::size_t> headers;
  std::vector<std::size_t> values;
};

inline void CollectDerPositions(const std::string& der, std::size_t at, std::size_t end,
                                DerPositions& found) {
  while (at + 2 <= end) {
    const unsigned char tag = static_cast<unsigned char>(der[at]);
    const bool constructed = (tag & 0x20) != 0;
    found.headers.push_back(at);
    found.headers.push_back(at + 1);
    std::size_t length = static_cast<unsigned char>(der[at + 1]);
    std::size_t content = at + 2;
    if (length & 0x80) {
      const std::size_t digits = length & 0x7f;
      length = 0;
      for (std::size_t i = 0; i < digits && content < end; ++i, ++content) {
        found.headers.push_back(content);
        length = length << 8 | static_cast<unsigned char>(der[content]);
      }
    }
    if (content < end) found.headers.push_back(content);
    const std::size_t content_end = std::min(end, content + length);
    if (constructed) {
      CollectDerPositions(der, content, content_end, found);
    } else if (tag == 0x06 || tag == 0x0c || tag == 0x13 || tag == 0x16) {
      for (std::size_t i = content + 1; i < content_end; ++i) found.values.push_back(i);
    }
    at = content + length;
  }
}

// Copies of a certificate's DER damaged where decoders differ: tags, lengths and the first
// bytes of values (the unused bits of a BIT STRING, the padding of an INTEGER, the first arc
// of an OID), the bytes of names, identifiers and times (bytes that are not UTF-8, that end
// an OID early), and cut short at each of those places.
inline std::vector<std::string> DamagedCertificates(const std::string& der) {
  DerPositions positions;
  CollectDerPositions(der, 0, der.size(), positions);
  const unsigned char header_values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c,
                                         0x12, 0x13, 0x14, 0x16, 0x17, 0x18, 0x1a, 0x1c, 0x1e,
                                         0x30, 0x31, 0x7f, 0x80, 0x81, 0x82, 0xa0, 0xa3, 0xff};
  const unsigned char value_bytes[] = {0x00, 0x09, 0x41, 0x7f, 0x80, 0xbf, 0xc3,
                                       0xe0, 0xed, 0xf0, 0xf4, 0xf8, 0xff};
  std::vector<std::string> damaged;
  for (std::size_t at : positions.headers) {
    damaged.push_back(der.substr(0, at));
    for (unsigned char value : header_values) {
      damaged.push_back(der);
      damaged.back()[at] = static_cast<char>(value);
    }
    for (int step : {-1, 1}) {
      damaged.push_back(der);
      damaged.back()[at] = static_cast<char>(der[at] + step);
    }
  }
  for (std::size_t at : positions.values) {
    for (unsigned char value : value_bytes) {
      damaged.push_back(der);
      damaged.back()[at] = static_cast<char>(value);
    }
  }
  return damaged;
}

// `count` certificates that differ from `cert` in their serial number alone, as PEM: a bundle of
// that many under one subject name, made in a fraction of what signing each would cost. Their
// signatures do not verify.
inline std::string SerialCopies(const X509* cert, int count) {
  std::string der = Der(cert);
  // The certificate's and the TBSCertificate's headers, the version, then the serial.
  auto content = [&der](std::size_t at) {
    const unsigned char length = static_cast<unsigned char>(der[at + 1]);
    return at + 2 + (length & 0x80 ? length & 0x7f : 0);
  };
  const std::size_t version = content(content(0));
  const std::size_t serial = version + 2 + static_cast<unsigned char>(der[version + 1]);
  const std::size_t serial_end = content(serial) + static_cast<unsigned char>(der[serial + 1]);
  std::string pem;
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < 4; ++b) der[serial_end - 1 - b] = static_cast<char>(i >> (8 * b));
    pem += PemBlock("CERTIFICATE", der);
  }
  return pem;
}

// Never asks for a password, as the tool never does (PEM_read_bio_X509's own default would
// ask on the terminal, else read standard input).
inline int NoPassword(char*, int, int, void*) { return -1; }

// What a loop of PEM_read_bio_X509 over the text reads before it fails.
inline std::vector<Cert> EagerCertificates(const std::string& pem) {
  std::vector<Cert> certs;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr))
    certs.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();
  return certs;
}

// The first of the system's CA files that exists, whole; nullopt on a machine without one.
inline std::optional<std::string> SystemCaFile() {
  for (const char* file : tls::kSystemRootFiles) {
    std::ifstream in(file, std::ios::binary);
    if (!in) continue;
    std::ostringstream pem;
    pem << in.rdbuf();
    return pem.str();
  }
  return std::nullopt;
}

}  // namespace fakes
