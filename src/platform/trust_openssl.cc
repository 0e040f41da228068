// Trusted roots for OpenSSL, looked up by subject when a chain needs them. Building a store
// from a whole bundle parses every certificate in full (its public key included), which costs
// far more CPU than the one run of the tool that uses a single root of them: here a bundle is
// read with PemCertificateReader, and only the certificates a chain asks for are parsed.
#include "platform/trust_openssl.h"

#include <dirent.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "platform/pem_certificates_openssl.h"
#include "platform/system.h"
#include "platform/system_roots.h"

namespace platform {
namespace {

struct NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

// The match key of a Name a chain asks for; nullopt when it has none (then any may match).
std::optional<std::uint64_t> MatchKeyOf(const X509_NAME* name) {
  unsigned char* der = nullptr;
  const int size = i2d_X509_NAME(name, &der);
  std::optional<std::uint64_t> key;
  if (size > 0) {
    key = NameMatchKey(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size)));
  }
  OPENSSL_free(der);
  return key;
}

// The certificates of a PEM text, found by subject and parsed in full only when a chain asks
// for that subject.
class LazyCertificates {
 public:
  // Holds what reading the text with PEM_read_bio_X509 until it fails would yield.
  explicit LazyCertificates(std::string_view pem) {
    PemCertificateReader reader(pem);
    while (std::optional<PemCertificate> certificate = reader.Next()) {
      entries_.push_back(Entry{.der = std::move(certificate->der),
                               .subject = std::move(certificate->subject),
                               .key = certificate->subject_key});
    }
  }

  bool empty() const { return entries_.empty(); }

  // Adds every certificate whose subject is `name` to `store`, in bundle order, as a store
  // loaded with the whole bundle would hold them all; false when the bundle has none. Names
  // are compared as the store compares them (canonical forms); the match keys only pass over
  // subjects that cannot be equal without decoding them.
  bool AddToStore(const X509_NAME* name, X509_STORE* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::uint64_t> key = MatchKeyOf(name);
    bool found = false;
    for (Entry& entry : entries_) {
      if (key && entry.key && *key != *entry.key) continue;
      if (X509_NAME_cmp(entry.SubjectName(), name) != 0) continue;
      found = true;
      if (entry.added) continue;
      const unsigned char* cursor = reinterpret_cast<const unsigned char*>(entry.der.data());
      X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(entry.der.size()));
      if (cert != nullptr && X509_STORE_add_cert(store, cert) == 1) entry.added = true;
      X509_free(cert);  // the store holds its own reference
    }
    return found;
  }

 private:
  struct Entry {
    std::string der;
    std::string subject;                                   // DER
    std::optional<std::uint64_t> key;                      // NameMatchKey of the subject
    std::unique_ptr<X509_NAME, NameDeleter> subject_name;  // decoded when first compared
    bool added = false;  // to the store, which keeps it from then on

    const X509_NAME* SubjectName() {
      if (subject_name == nullptr) {
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(subject.data());
        subject_name.reset(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(subject.size())));
      }
      return subject_name.get();
    }
  };

  std::vector<Entry> entries_;  // in bundle order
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
  return std::all_of(name.begin(), name.begin() + 8, IsHexDigit);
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
  auto pem = RealSystem().ReadFile(roots.file, kMaxSystemRootsBytes);
  if (!pem) return Fail(pem.error().text);
  return AddBundle(store, *pem);
}

}  // namespace

Result<void> UseTrustedRoots(SSL_CTX* ctx, const std::string* ca_bundle_pem) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return SetupFailure();
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it and frees the one it had
  return ca_bundle_pem != nullptr ? AddBundle(store, *ca_bundle_pem) : AddSystemRoots(store);
}

}  // namespace platform
