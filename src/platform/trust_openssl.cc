// Trusted roots for OpenSSL, looked up by subject when a chain needs them. Building a store
// from a whole bundle parses every certificate in full (its public key included), which costs
// far more CPU than the one run of the tool that uses a single root of them.
#include "platform/trust_openssl.h"

#include <dirent.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/system.h"
#include "platform/system_roots.h"

namespace platform {
namespace {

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

struct NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// The tool never asks anyone for a password: an encrypted block ends the bundle, as it does
// when reading it without a terminal.
int NoPassword(char*, int, int, void*) { return -1; }

// The certificates of a PEM text, found by subject and parsed in full only when a chain asks
// for that subject.
class LazyCertificates {
 public:
  // Indexes what reading the text with PEM_read_bio_X509 until it fails would yield: the same
  // blocks ("CERTIFICATE" and "X509 CERTIFICATE"), the same decoding, the same place to stop.
  explicit LazyCertificates(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return;
    ERR_set_mark();  // the end of the text is reported as an error; keep the queue as it was
    for (;;) {
      unsigned char* data = nullptr;
      long length = 0;
      if (PEM_bytes_read_bio(&data, &length, nullptr, PEM_STRING_X509, bio, NoPassword, nullptr) !=
          1) {
        break;
      }
      const unsigned char* cursor = data;
      std::unique_ptr<CertificateShape, ShapeDeleter> shape(reinterpret_cast<CertificateShape*>(
          ASN1_item_d2i(nullptr, &cursor, length, ASN1_ITEM_rptr(CertificateShape))));
      if (shape != nullptr) {
        entries_.push_back({.subject = std::unique_ptr<X509_NAME, NameDeleter>(shape->tbs->subject),
                            .offset = der_.size(),
                            .size = static_cast<std::size_t>(length)});
        shape->tbs->subject = nullptr;
        der_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
      }
      OPENSSL_free(data);
      if (shape == nullptr) break;
    }
    ERR_pop_to_mark();
    BIO_free(bio);
    std::stable_sort(entries_.begin(), entries_.end(), BySubject{});
  }

  bool empty() const { return entries_.empty(); }

  // Adds every certificate whose subject is `name` to `store`, as a store loaded with the
  // whole bundle would hold them all; false when the bundle has none.
  bool AddToStore(const X509_NAME* name, X509_STORE* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = std::equal_range(entries_.begin(), entries_.end(), name, BySubject{});
    for (auto entry = first; entry != last; ++entry) {
      if (entry->added) continue;
      const unsigned char* cursor =
          reinterpret_cast<const unsigned char*>(der_.data()) + entry->offset;
      X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(entry->size));
      if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) entry->added = true;
      X509_free(cert);  // the store holds its own reference
    }
    return first != last;
  }

 private:
  struct Entry {
    std::unique_ptr<X509_NAME, NameDeleter> subject;
    std::size_t offset = 0;  // of the certificate's DER in der_
    std::size_t size = 0;
    bool added = false;  // to the store, which keeps it from then on
  };

  // Orders by subject the way the store compares names (their canonical encodings).
  struct BySubject {
    bool operator()(const Entry& a, const Entry& b) const {
      return X509_NAME_cmp(a.subject.get(), b.subject.get()) < 0;
    }
    bool operator()(const Entry& a, const X509_NAME* b) const {
      return X509_NAME_cmp(a.subject.get(), b) < 0;
    }
    bool operator()(const X509_NAME* a, const Entry& b) const {
      return X509_NAME_cmp(a, b.subject.get()) < 0;
    }
  };

  std::string der_;             // every indexed certificate, back to back
  std::vector<Entry> entries_;  // by subject; in bundle order among equal subjects
  std::mutex mutex_;            // a store may be shared by connections on several threads
};

LazyCertificates* CertificatesOf(const X509_LOOKUP* lookup) {
  return static_cast<LazyCertificates*>(X509_LOOKUP_get_method_data(lookup));
}

void FreeLookup(X509_LOOKUP* lookup) { delete CertificatesOf(lookup); }

// Called by the store when it holds no certificate with the subject a chain asks for. Like
// OpenSSL's hashed-directory lookup, it adds every match to the store and hands one back
// without a reference of its own: the caller takes one, the store keeps the others.
int GetBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                 X509_OBJECT* ret) {
  LazyCertificates* certs = CertificatesOf(lookup);
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (type != X509_LU_X509 || certs == nullptr || store == nullptr) return 0;
  // Nothing that goes wrong here may stay queued: TLS reads the queue to explain failures.
  ERR_set_mark();
  bool found = certs->AddToStore(name, store);
  X509* cert = nullptr;
  if (found && X509_STORE_lock(store) == 1) {
    X509_OBJECT* object =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    cert = object != nullptr ? X509_OBJECT_get0_X509(object) : nullptr;
    if (cert != nullptr && X509_OBJECT_set1_X509(ret, cert) != 1) cert = nullptr;
    X509_STORE_unlock(store);
  }
  ERR_pop_to_mark();
  if (cert == nullptr) return 0;
  X509_free(cert);  // drops the reference set1 took; the store's own keeps it alive
  return 1;
}

// Made once and kept for the life of the process: a store that uses it may still be alive
// when static objects are destroyed.
X509_LOOKUP_METHOD* LazyLookupMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("PEM certificates parsed on demand");
    if (made != nullptr && (X509_LOOKUP_meth_set_free(made, &FreeLookup) != 1 ||
                            X509_LOOKUP_meth_set_get_by_subject(made, &GetBySubject) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

tl::unexpected<Error> SetupFailure() {
  char text[256] = "out of memory";
  if (unsigned long code = ERR_get_error(); code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return Fail(std::string("failed to set up the trusted certificates: ") + text);
}

Result<void> AddBundle(X509_STORE* store, std::string_view pem) {
  auto certs = std::make_unique<LazyCertificates>(pem);
  if (certs->empty()) return {};
  X509_LOOKUP_METHOD* method = LazyLookupMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, certs.get()) != 1) {
    return SetupFailure();
  }
  certs.release();  // FreeLookup deletes it with the store
  return {};
}

// "5ad8a5d6.0": the link that c_rehash and `openssl rehash` make for a certificate.
bool IsHashLinkName(std::string_view name) {
  if (name.size() != 10 || name.substr(8) != ".0") return false;
  return std::all_of(name.begin(), name.begin() + 8,
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Only a directory that has been hashed can be searched by subject.
bool HoldsHashLinks(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = readdir(dir)) {
    if (IsHashLinkName(entry->d_name)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

struct SystemRoots {
  const char* directory = nullptr;  // hashed, searched by subject; else
  const char* file = nullptr;       // a CA file read at each setup; else nothing is trusted
};

const SystemRoots& FindSystemRoots() {
  static const SystemRoots roots = [] {
    for (const char* directory : kSystemRootDirectories) {
      if (HoldsHashLinks(directory)) return SystemRoots{.directory = directory};
    }
    for (const char* file : kSystemRootFiles) {
      if (access(file, R_OK) == 0) return SystemRoots{.file = file};
    }
    return SystemRoots{};
  }();
  return roots;
}

Result<void> AddSystemRoots(X509_STORE* store) {
  const SystemRoots& roots = FindSystemRoots();
  if (roots.directory != nullptr) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, roots.directory, X509_FILETYPE_PEM) != 1) {
      return SetupFailure();
    }
    return {};
  }
  if (roots.file == nullptr) return {};
  // A distribution's CA file is a few hundred KiB; the cap only keeps a broken one in bounds.
  constexpr std::size_t kMaxSystemRootsBytes = std::size_t{64} << 20;
  auto pem = RealSystem().ReadFile(roots.file, kMaxSystemRootsBytes);
  if (!pem) return Fail(pem.error().text);
  return AddBundle(store, *pem);
}

}  // namespace

Result<void> UseTrustedRoots(SSL_CTX* ctx, const std::optional<std::string>& ca_bundle_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return SetupFailure();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it and frees the one it had
  return ca_bundle_pem ? AddBundle(store, *ca_bundle_pem) : AddSystemRoots(store);
}

}  // namespace platform
