// Trusted roots for OpenSSL, looked up by subject when a chain needs them. Building a store
// from a whole bundle parses every certificate in full (its public key included), which costs
// far more CPU than the one run of the tool that uses a single root of them: here a bundle's
// certificates are indexed by subject as the configuration read them (ca_bundle.h), and only
// the certificates a chain asks for are parsed.
//
// A chain that asks for a subject gets every certificate under it. The configuration refuses a
// bundle with more than a hundred under one name, but counts a name encoded otherwise apart, and
// the system's CA file is not counted at all: there may be thousands. They go into the store in
// one step, since the store's own way of adding one looks for a duplicate among all it holds,
// which makes thousands take minutes. Parsing them is what is left to cost, and that stops at
// the connection's deadline.
#include "tls/openssl_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/system.h"
#include "tls/pem_reader_openssl.h"  // NameMatchKey
#include "tls/system_roots.h"

namespace tls {
namespace {

using Clock = std::chrono::steady_clock;

struct NameDeleter {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};

// ---- The bound on a connection's checks -------------------------------------------------------

// What BoundVerification set for a connection, kept with it.
struct VerificationBound {
  std::optional<SteadyTime> deadline;
  bool timed_out = false;
};

void FreeBound(void*, void* bound, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<VerificationBound*>(bound);
}

int BoundIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeBound);
  return index;
}

VerificationBound* BoundOf(const SSL* ssl) {
  const int index = BoundIndex();
  return index < 0 ? nullptr : static_cast<VerificationBound*>(SSL_get_ex_data(ssl, index));
}

// The bound of the check under way on this thread, for the lookups it makes: the store hands
// them nothing but the name asked for.
thread_local VerificationBound* checking = nullptr;

bool OutOfTime() {
  if (checking == nullptr || !checking->deadline || Clock::now() < *checking->deadline) {
    return false;
  }
  checking->timed_out = true;
  return true;
}

// Stands in for X509_verify_cert in the handshake, held to the connection's bound.
int VerifyInTime(X509_STORE_CTX* store_ctx, void*) {
  const int ssl_index = SSL_get_ex_data_X509_STORE_CTX_idx();
  auto* ssl =
      ssl_index < 0 ? nullptr : static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store_ctx, ssl_index));
  VerificationBound* bound = ssl != nullptr ? BoundOf(ssl) : nullptr;
  VerificationBound* outer = checking;
  checking = bound;
  int verified = X509_verify_cert(store_ctx);
  if (OutOfTime() || (bound != nullptr && bound->timed_out)) {
    X509_STORE_CTX_set_error(store_ctx, X509_V_ERR_UNSPECIFIED);
    verified = 0;
  }
  checking = outer;
  return verified;
}

// ---- The bundle's certificates ----------------------------------------------------------------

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

// The certificates of a CA bundle, found by subject and parsed in full only when a chain asks
// for that subject.
class LazyCertificates {
 public:
  explicit LazyCertificates(std::shared_ptr<const CaBundle> bundle)
      : bundle_(std::move(bundle)), entries_(bundle_->size()) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      entries_[i].source = &bundle_->certificates()[i];
    }
  }

  bool empty() const { return entries_.empty(); }

  // Adds every certificate whose subject is `name` to `store`, in bundle order, as a store
  // loaded with the whole bundle would hold them all; false when the bundle has none. Names
  // are compared as the store compares them (canonical forms); the match keys only pass over
  // subjects that cannot be equal without decoding them. When the check's deadline passes
  // first, adds nothing and returns false (OutOfTime() has noted it); what was decoded by then
  // stays decoded.
  bool AddToStore(const X509_NAME* name, X509_STORE* store) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::optional<std::uint64_t> key = MatchKeyOf(name);
    std::vector<Entry*> matches;
    for (std::size_t i : bundle_->Candidates(key)) {
      Entry& entry = entries_[i];
      if (OutOfTime()) return false;
      if (X509_NAME_cmp(entry.SubjectName(), name) == 0) matches.push_back(&entry);
    }
    if (matches.empty()) return false;
    for (Entry* entry : matches) {
      if (OutOfTime()) return false;
      entry->Parse();
    }
    // A certificate that is there already is not added again, as the store's own way of adding
    // one would not; the same certificate means the same bytes decoded.
    std::unordered_set<std::string_view> held;
    for (Entry* entry : matches) {
      if (entry->added) held.insert(entry->Decoded());
    }
    if (X509_STORE_lock(store) != 1) return true;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (Entry* entry : matches) {
      if (entry->cert == nullptr || entry->added || !held.insert(entry->Decoded()).second) {
        continue;
      }
      X509_OBJECT* object = X509_OBJECT_new();
      if (object != nullptr && X509_OBJECT_set1_X509(object, entry->cert.get()) == 1 &&
          sk_X509_OBJECT_push(objects, object) > 0) {
        entry->added = true;  // the store keeps it from then on
      } else {
        X509_OBJECT_free(object);
      }
    }
    X509_STORE_unlock(store);
    return true;
  }

 private:
  struct Entry {
    const Certificate* source = nullptr;                   // the bundle's
    std::unique_ptr<X509_NAME, NameDeleter> subject_name;  // decoded when first compared
    std::unique_ptr<X509, CertDeleter> cert;               // parsed when first asked for
    std::size_t decoded_size = 0;                          // bytes of `der` that make `cert`
    bool parsed = false;
    bool added = false;  // to the store

    const X509_NAME* SubjectName() {
      if (subject_name == nullptr) {
        const std::string& subject = source->subject;
        const unsigned char* cursor = reinterpret_cast<const unsigned char*>(subject.data());
        subject_name.reset(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(subject.size())));
      }
      return subject_name.get();
    }

    // Parses the certificate with what a chain check asks of it (its extensions, which every
    // candidate issuer's check reads), so that the check itself costs little.
    void Parse() {
      if (parsed) return;
      parsed = true;
      const std::string& der = source->der;
      const auto* start = reinterpret_cast<const unsigned char*>(der.data());
      const unsigned char* cursor = start;
      cert.reset(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
      if (cert == nullptr) return;
      decoded_size = static_cast<std::size_t>(cursor - start);
      X509_check_purpose(cert.get(), -1, 0);
    }

    std::string_view Decoded() const {
      return std::string_view(source->der).substr(0, decoded_size);
    }
  };

  std::shared_ptr<const CaBundle> bundle_;
  std::vector<Entry> entries_;  // the bundle's certificates' own, in bundle order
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
  const bool found = certs->AddToStore(name, store);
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

Result<void> AddBundle(X509_STORE* store, std::shared_ptr<const CaBundle> bundle) {
  auto certs = std::make_unique<LazyCertificates>(std::move(bundle));
  if (certs->empty()) return {};
  X509_LOOKUP_METHOD* method = LazyLookupMethod();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr || X509_LOOKUP_set_method_data(lookup, certs.get()) != 1) {
    return SetupFailure();
  }
  certs.release();  // FreeLookup deletes it with the store
  return {};
}

Result<void> AddSystemRoots(X509_STORE* store, const platform::System& sys) {
  const SystemRoots& roots = FindSystemRoots();
  if (roots.directory != nullptr) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, roots.directory, X509_FILETYPE_PEM) != 1) {
      return SetupFailure();
    }
    return {};
  }
  if (roots.file == nullptr) return {};
  auto pem = sys.ReadFile(roots.file, kMaxSystemRootsBytes);
  if (!pem) return Fail(pem.error().text);
  return AddBundle(store, CaBundle::Read(*pem));
}

}  // namespace

Result<void> UseTrustedRoots(SSL_CTX* ctx, std::shared_ptr<const CaBundle> bundle,
                             const platform::System& sys) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || BoundIndex() < 0) {
    X509_STORE_free(store);
    return SetupFailure();
  }
  SSL_CTX_set_cert_store(ctx, store);  // the context owns it and frees the one it had
  SSL_CTX_set_cert_verify_callback(ctx, &VerifyInTime, nullptr);
  return bundle != nullptr ? AddBundle(store, std::move(bundle)) : AddSystemRoots(store, sys);
}

void BoundVerification(SSL* ssl, std::optional<SteadyTime> deadline) {
  VerificationBound* bound = BoundOf(ssl);
  if (bound == nullptr) {
    const int index = BoundIndex();
    if (index < 0) return;
    bound = new VerificationBound;
    if (SSL_set_ex_data(ssl, index, bound) != 1) {
      delete bound;
      return;
    }
  }
  bound->deadline = deadline;
}

bool VerificationTimedOut(const SSL* ssl) {
  const VerificationBound* bound = BoundOf(ssl);
  return bound != nullptr && bound->timed_out;
}

}  // namespace tls
