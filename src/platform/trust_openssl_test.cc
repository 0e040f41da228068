// Roots looked up on demand must trust exactly what a store loaded with the whole bundle
// trusts: the same chains, refused with the same errors. The certificates are made here with
// OpenSSL; every chain is checked with X509_verify_cert, without a network.
#include "platform/trust_openssl.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/scoped_env_posix.h"
#include "gtest/gtest.h"
#include "platform/system_roots.h"

namespace platform {
namespace {

using fakes::ScopedEnv;

// One deleter serves all four aliases below, the pointer's type picking the overload. A store set
// on a context is freed by SSL_CTX_free, so what SSL_CTX_get_cert_store returns must never be
// wrapped in a Store.
struct OpenSslFree {
  void operator()(X509* cert) const { X509_free(cert); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Cert = std::unique_ptr<X509, OpenSslFree>;
using Key = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using Store = std::unique_ptr<X509_STORE, OpenSslFree>;
using Context = std::unique_ptr<SSL_CTX, OpenSslFree>;

Key MakeKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// The pointers are borrowed and need to live only until MakeCert returns. Designated initializers
// must follow the order of declaration, so moving a field here breaks the specs that name it.
struct CertSpec {
  std::string common_name;
  EVP_PKEY* key;
  X509* issuer = nullptr;  // with issuer_key; self-signed when null
  EVP_PKEY* issuer_key = nullptr;
  // True gives a certificate that may sign others; false gives a TLS server certificate for
  // localhost.
  bool ca = true;
  bool key_ids = true;  // subject and authority key identifiers, as real certificates carry
  long first_day = -1;  // validity, in days from now
  // Both bounds may be negative: -60 and -30 give a certificate that expired thirty days ago,
  // while the defaults span from yesterday to thirty days ahead.
  long last_day = 30;
};

// ASSERT_NE needs a function returning void and leaves only this one: MakeCert goes on after a
// failure, with the test already marked failed. X509_add_ext stores a copy, hence the free here;
// -1 appends.
void AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, v3, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// The order of steps matters: the name is filled before it is reused as issuer, the public key is
// set before the key identifier is hashed from it, and signing comes last because the signature
// covers everything else.
Cert MakeCert(const CertSpec& spec) {
  // Counts over the whole process without a lock, so certificates must be made on one thread. Root
  // and twin share a subject but still get different serial numbers.
  static long serial = 1;
  Cert cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // This is the certificate's own name object, so the entries added below change the certificate
  // directly and nothing has to be set back or freed.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("ses-send tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1,
                             -1, 0);
  // Copies the name. A self-signed certificate takes its own subject, which is complete only at
  // this point.
  X509_set_issuer_name(cert.get(),
                       spec.issuer != nullptr ? X509_get_subject_name(spec.issuer) : name);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.first_day * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.last_day * 86400);
  X509_set_pubkey(cert.get(), spec.key);
  X509V3_CTX v3;
  // Extension values are computed from this context: "hash" reads the subject's public key,
  // "keyid" the issuer's subject key identifier. A self-signed certificate stands in both places.
  X509V3_set_ctx(&v3, spec.issuer != nullptr ? spec.issuer : cert.get(), cert.get(), nullptr,
                 nullptr, 0);
  if (spec.ca) {
    AddExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert.get(), &v3, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature");
    // Matches the "ssl_server" purpose that Verify asks for by default. The DNS name added next is
    // not compared with anything, since Verify sets no host.
    AddExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), &v3, NID_subject_alt_name, "DNS:localhost");
  }
  if (spec.key_ids) {
    AddExtension(cert.get(), &v3, NID_subject_key_identifier, "hash");
    if (spec.issuer != nullptr) {
      // With "always" the extension cannot be made unless the issuer has a subject key identifier,
      // so an issuer must itself be made with key_ids on. The identifier lets a chain dismiss the
      // twin, whose key hashes differently, before trying a signature.
      AddExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always");
    }
  }
  X509_sign(cert.get(), spec.issuer_key != nullptr ? spec.issuer_key : spec.key, EVP_sha256());
  return cert;
}

// Takes over the BIO and frees it. The data pointer leads into the BIO's own buffer, so the text
// is copied out first.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return text;
}

// The text ends with a line break, so blocks can be joined by plain concatenation.
std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

// Encodes the bytes without looking at them, which is how a CERTIFICATE block can be made to hold
// something that is not DER.
std::string PemBlock(const char* label, const std::string& bytes) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label, "", reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<long>(bytes.size()));
  return BioText(bio);
}

// With a null pointer passed in, i2d_X509 allocates the buffer itself, and it must go back through
// OPENSSL_free. The explicit size keeps zero bytes inside the encoding.
std::string Der(X509* cert) {
  unsigned char* data = nullptr;
  int size = i2d_X509(cert, &data);
  std::string der(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
  OPENSSL_free(data);
  return der;
}

// The certificates every test draws on, made once.
struct Pki {
  // Members are initialized in the order they are declared, and the certificates take raw pointers
  // to earlier ones: keys must stay above certificates, and an issuer above whatever it signs.
  Key root_key = MakeKey();
  Key twin_key = MakeKey();
  Key intermediate_key = MakeKey();
  Key leaf_key = MakeKey();
  Key unrelated_key = MakeKey();
  Cert root = MakeCert({.common_name = "Test Root CA", .key = root_key.get()});
  // Same subject as the root, another key: signed nothing used here.
  Cert twin = MakeCert({.common_name = "Test Root CA", .key = twin_key.get()});
  // The root's key and subject, expired.
  Cert expired_root = MakeCert(
      {.common_name = "Test Root CA", .key = root_key.get(), .first_day = -60, .last_day = -30});
  Cert intermediate = MakeCert({.common_name = "Test Intermediate CA",
                                .key = intermediate_key.get(),
                                .issuer = root.get(),
                                .issuer_key = root_key.get()});
  // Needs two steps to a trusted root: leaf, intermediate, root make a chain of three.
  Cert leaf = MakeCert({.common_name = "localhost",
                        .key = leaf_key.get(),
                        .issuer = intermediate.get(),
                        .issuer_key = intermediate_key.get(),
                        .ca = false});
  Cert root_leaf = MakeCert({.common_name = "localhost",
                             .key = leaf_key.get(),
                             .issuer = root.get(),
                             .issuer_key = root_key.get(),
                             .ca = false});
  // Names its issuer by subject only, so the twin cannot be told apart before its signature.
  Cert bare_root_leaf = MakeCert({.common_name = "localhost",
                                  .key = leaf_key.get(),
                                  .issuer = root.get(),
                                  .issuer_key = root_key.get(),
                                  .ca = false,
                                  .key_ids = false});
  std::vector<Cert> unrelated;

  // All 150 share one key, which saves generating one for each; their subjects differ by number,
  // and the lookup goes by subject.
  Pki() {
    for (int i = 0; i < 150; ++i) {
      unrelated.push_back(MakeCert(
          {.common_name = "Unrelated CA " + std::to_string(i), .key = unrelated_key.get()}));
    }
  }

  // The range is half open, so Unrelated(0, 75) and Unrelated(75, 150) together give each
  // certificate once. The end is not checked and must not exceed 150.
  std::string Unrelated(std::size_t first, std::size_t end) const {
    std::string pem;
    for (std::size_t i = first; i < end; ++i) pem += Pem(unrelated[i].get());
    return pem;
  }
};

// Built on first use and shared by the tests. The const does not reach through the smart pointers,
// so a test must leave the certificates it gets from here unchanged.
const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

// What a verification ended with: the error, where in the chain, and how long the chain was.
struct Verdict {
  int error;
  // Counted from the target, which is at depth 0.
  int depth;
  int chain_length;
  bool operator==(const Verdict&) const = default;
};

// Found by GoogleTest through the namespace of Verdict, so a failed comparison prints the error in
// words instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << X509_verify_cert_error_string(v.error) << " (" << v.error << ") at depth "
             << v.depth << ", chain of " << v.chain_length;
}

// Checks one target against a borrowed store. The result is read from the verification context,
// not from X509_verify_cert's return value, because two stores agree only if error, depth and
// chain length all match. A null purpose leaves out the check of what the target may be used for.
Verdict Verify(X509_STORE* store, X509* target, const std::vector<X509*>& untrusted,
               const char* purpose = "ssl_server") {
  // The stack only borrows its certificates: sk_X509_push takes no reference and sk_X509_free
  // releases the stack alone. It must outlive the verification context, which keeps a pointer to
  // it.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* cert : untrusted) sk_X509_push(chain, cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, target, chain);
  if (purpose != nullptr) X509_STORE_CTX_set_default(ctx, purpose);
  X509_verify_cert(ctx);
  // The chain belongs to the context, so it is counted before the context is freed; it is null if
  // none was built.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx);
  Verdict verdict{X509_STORE_CTX_get_error(ctx), X509_STORE_CTX_get_error_depth(ctx),
                  built != nullptr ? sk_X509_num(built) : 0};
  X509_STORE_CTX_free(ctx);
  sk_X509_free(chain);
  return verdict;
}

// A store loaded with every certificate that reading the bundle one PEM certificate after
// another yields.
Store EagerStore(const std::string& pem) {
  Store store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // A null result means either the end of the text or a block that cannot be read, and both end
  // the loop. Certificates behind a bad block therefore never reach the store, which is the rule
  // the lazy store has to match.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
  }
  BIO_free(bio);
  // Even a clean end of the text queues a "no start line" error, which would otherwise show up in
  // a later check of the queue.
  ERR_clear_error();
  return store;
}

Context LazyContext(const std::optional<std::string>& pem) {
  ERR_clear_error();  // a refused signature leaves its reason queued
  Context ctx(SSL_CTX_new(TLS_client_method()));
  Result<void> used = UseTrustedRoots(ctx.get(), pem);
  EXPECT_TRUE(used.has_value()) << used.error().text;
  // The queue was emptied on entry, so an error found here came from the setup. These checks are
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(ERR_peek_error(), 0u);
  return ctx;
}

// Both markers must change alike, or the block no longer reads as PEM. The 11 is the length of
// "CERTIFICATE": in "-----BEGIN CERTIFICATE-----" the marker takes the first 11 characters and the
// next 11 are replaced. Only the first block is relabelled, and the text must contain one.
std::string Relabel(std::string pem, const std::string& label) {
  for (std::string marker : {"-----BEGIN ", "-----END "}) {
    std::size_t at = pem.find(marker + "CERTIFICATE-----");
    pem.replace(at + marker.size(), 11, label);
  }
  return pem;
}

// An exclamation mark is outside the base64 alphabet, so decoding fails and reading stops here,
// unlike at a private key block, which is passed over.
const std::string kNotBase64 =
    "-----BEGIN CERTIFICATE-----\n!!!! not base64 !!!!\n"
    "-----END CERTIFICATE-----\n";

TEST(UseTrustedRoots, TrustsWhatAStoreOfTheWholeBundleTrusts) {
  const Pki& pki = TestPki();
  const std::string root = Pem(pki.root.get());
  const std::string intermediate = Pem(pki.intermediate.get());
  struct Case {
    const char* name;
    std::string bundle;
    X509* target;
    std::vector<X509*> untrusted;
    int want;
  };
  // The two refusals differ in how far the chain got. The error ending in LOCALLY means that no
  // certificate of the store joined it; the one without that ending means a trusted certificate
  // did, here the intermediate, but its own issuer was not found.
  const Case cases[] = {
      {"root among 150 unrelated certificates",
       pki.Unrelated(0, 75) + root + pki.Unrelated(75, 150),
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_OK},
      {"150 unrelated certificates, no root",
       pki.Unrelated(0, 150),
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the other root with its subject first",
       Pem(pki.twin.get()) + root,
       pki.root_leaf.get(),
       {},
       X509_V_OK},
      {"the other root with its subject last",
       root + Pem(pki.twin.get()),
       pki.root_leaf.get(),
       {},
       X509_V_OK},
      {"an expired copy of the root first",
       Pem(pki.expired_root.get()) + root,
       pki.root_leaf.get(),
       {},
       X509_V_OK},
      {"intermediate and root in the bundle, leaf alone",
       intermediate + root,
       pki.leaf.get(),
       {},
       X509_V_OK},
      {"only the intermediate in the bundle",
       intermediate,
       pki.leaf.get(),
       {},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
      {"text between certificates",
       pki.Unrelated(0, 2) + "not a certificate\n\n" + root + "trailing text\n",
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_OK},
      {"other PEM blocks between certificates",
       pki.Unrelated(0, 2) + PemBlock("PRIVATE KEY", "some key") + root,
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_OK},
      {"root labelled X509 CERTIFICATE",
       Relabel(root, "X509 CERTIFICATE"),
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_OK},
      {"root labelled TRUSTED CERTIFICATE",
       Relabel(root, "TRUSTED CERTIFICATE"),
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"root after a block that is not base64",
       pki.Unrelated(0, 2) + kNotBase64 + root,
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"root after a certificate block that is not DER",
       PemBlock("CERTIFICATE", "not DER at all") + root,
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"root after a truncated certificate",
       PemBlock("CERTIFICATE", Der(pki.twin.get()).substr(0, 200)) + root,
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context trusted the root before: only the bundle may count afterwards.
    Context ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki.root.get());
    Result<void> used = UseTrustedRoots(ctx.get(), c.bundle);
    ASSERT_TRUE(used.has_value()) << used.error().text;
    // The store is fetched again because the setup replaced the earlier one, and the old pointer
    // may no longer be used.
    const Verdict lazy = Verify(SSL_CTX_get_cert_store(ctx.get()), c.target, c.untrusted);
    EXPECT_EQ(lazy.error, c.want) << lazy;
    // The fixed expectation above catches both stores being wrong in the same way; this comparison
    // adds depth and chain length. The temporary store lives until the end of the full expression.
    EXPECT_EQ(lazy, Verify(EagerStore(c.bundle).get(), c.target, c.untrusted));
    EXPECT_EQ(ERR_peek_error(), 0u) << "errors left queued";
  }
}

TEST(UseTrustedRoots, AgreesWithAStoreOfTheWholeBundleOnRandomBundles) {
  const Pki& pki = TestPki();
  const std::vector<std::string> pieces = {
      Pem(pki.root.get()),
      Pem(pki.twin.get()),
      Pem(pki.expired_root.get()),
      Pem(pki.intermediate.get()),
      Pem(pki.unrelated[0].get()),
      Pem(pki.unrelated[1].get()),
      // Self-signed, with the intermediate's subject.
      Pem(MakeCert({.common_name = "Test Intermediate CA", .key = pki.twin_key.get()}).get()),
      Relabel(Pem(pki.twin.get()), "X509 CERTIFICATE"),
      Relabel(Pem(pki.root.get()), "TRUSTED CERTIFICATE"),
      PemBlock("PRIVATE KEY", "some key"),
      "text between blocks\n",
      kNotBase64,
      PemBlock("CERTIFICATE", "not DER at all"),
  };
  struct Chain {
    X509* target;
    std::vector<X509*> untrusted;
  };
  // The leaf without its intermediate has to find that in the bundle as well. The bare leaf makes
  // root and twin compete by signature, and the root as target tests a self-signed certificate.
  const Chain chains[] = {
      {pki.leaf.get(), {pki.intermediate.get()}},
      {pki.leaf.get(), {}},
      {pki.root_leaf.get(), {}},
      {pki.bare_root_leaf.get(), {}},
      {pki.root.get(), {}},
  };
  // The fixed seed repeats the same bundles from run to run with one standard library. The result
  // of std::shuffle is not fixed by the standard, so another library may order them differently; a
  // failure prints its bundle.
  std::mt19937 random(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::string> chosen;
    for (const std::string& piece : pieces) {
      // Each piece is in about half of the bundles, so about a quarter contain neither of the two
      // blocks that stop the reading.
      if (random() % 2 == 0) chosen.push_back(piece);
    }
    std::shuffle(chosen.begin(), chosen.end(), random);
    std::string bundle;
    for (const std::string& piece : chosen) bundle += piece;
    Context lazy = LazyContext(bundle);
    Store eager = EagerStore(bundle);
    // All chains run against the same pair of stores, so later ones also meet certificates that an
    // earlier lookup has already added to the lazy store.
    for (const Chain& chain : chains) {
      EXPECT_EQ(Verify(SSL_CTX_get_cert_store(lazy.get()), chain.target, chain.untrusted),
                Verify(eager.get(), chain.target, chain.untrusted))
          << "bundle:\n"
          << bundle;
    }
  }
}

// Where every tag, length and first content byte of a DER encoding stands.
void CollectHeaderBytes(const std::string& der, std::size_t at, std::size_t end,
                        std::vector<std::size_t>& found) {
  // Walks the elements side by side at one level. For the bytes 30 82 01 F0 at offset 0 it records
  // 0 and 1, then the length digits at 2 and 3, then the first content byte at 4; the length is
  // 0x01F0, or 496, so the next element starts at 500.
  while (at + 2 <= end) {
    const bool constructed = (der[at] & 0x20) != 0;
    found.push_back(at);
    found.push_back(at + 1);
    std::size_t length = static_cast<unsigned char>(der[at + 1]);
    std::size_t content = at + 2;
    // With the high bit set, the low seven bits say how many length bytes follow; otherwise the
    // byte is the length itself.
    if (length & 0x80) {
      const std::size_t digits = length & 0x7f;
      length = 0;
      for (std::size_t i = 0; i < digits && content < end; ++i, ++content) {
        found.push_back(content);
        length = length << 8 | static_cast<unsigned char>(der[content]);
      }
    }
    if (content < end) found.push_back(content);
    // The children are kept inside both their parent and the enclosing range. The first child's
    // tag is the content byte just recorded, so that offset appears twice, which merely repeats
    // some damage. Extension values sit in primitive OCTET STRINGs and are not entered.
    if (constructed) CollectHeaderBytes(der, content, std::min(end, content + length), found);
    at = content + length;
  }
}

// Reading a bundle stops at the first certificate block that does not decode, so whether the
// root behind a damaged certificate counts depends on exactly what the decoder accepts. The
// damage goes where decoders differ: tags, lengths, and the first bytes of values (the unused
// bits of a BIT STRING, the padding of an INTEGER, the first arc of an OID).
TEST(UseTrustedRoots, StopsAtTheSameDamagedCertificateAsAFullRead) {
  const Pki& pki = TestPki();
  const std::string der = Der(pki.intermediate.get());
  const std::string root = Pem(pki.root.get());
  std::vector<std::size_t> positions;
  CollectHeaderBytes(der, 0, der.size(), positions);
  const unsigned char values[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x0c, 0x13, 0x17,
                                  0x18, 0x1e, 0x30, 0x31, 0x7f, 0x80, 0x81, 0x82, 0xa0, 0xa3, 0xff};
  std::vector<std::string> damaged;
  for (std::size_t at : positions) {
    // Each position yields 25 variants: this cut just before it, 22 fixed values and two
    // neighbours. A fixed value may equal the original byte, which leaves that copy intact.
    damaged.push_back(der.substr(0, at));
    for (unsigned char value : values) {
      damaged.push_back(der);
      damaged.back()[at] = static_cast<char>(value);
    }
    // Near misses: a length of 0x45 becomes 0x44 and 0x46, so an element ends one byte early or
    // late.
    for (int step : {-1, 1}) {
      damaged.push_back(der);
      damaged.back()[at] = static_cast<char>(der[at] + step);
    }
  }
  // One context throughout: each call replaces what the one before set up.
  Context lazy(SSL_CTX_new(TLS_client_method()));
  int trusted = 0;
  for (const std::string& certificate : damaged) {
    // The damaged certificate comes first, so the root counts only if the decoder accepts the
    // damage. The target is signed by the root directly and does not need the intermediate that
    // was damaged.
    const std::string bundle = PemBlock("CERTIFICATE", certificate) + root;
    ASSERT_TRUE(UseTrustedRoots(lazy.get(), bundle).has_value());
    const Verdict verdict = Verify(SSL_CTX_get_cert_store(lazy.get()), pki.root_leaf.get(), {});
    ASSERT_EQ(verdict, Verify(EagerStore(bundle).get(), pki.root_leaf.get(), {}))
        << "damaged certificate: " << PemBlock("CERTIFICATE", certificate);
    trusted += verdict.error == X509_V_OK;
  }
  // Both outcomes must have come up for the comparison to mean something.
  const int count = static_cast<int>(damaged.size());
  // Were nearly all variants refused, or nearly all accepted, the stores would agree without the
  // decoder's limits being tested. For 1000 variants, more than 100 and fewer than 900 must be
  // trusted.
  EXPECT_GT(trusted, count / 10) << "of " << count;
  EXPECT_LT(trusted, count * 9 / 10) << "of " << count;
}

TEST(UseTrustedRoots, SystemRootsAreNeverTakenFromTheEnvironment) {
  const Pki& pki = TestPki();
  // The test root, where OpenSSL's defaults would find it: a file and a hashed directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("trust_openssl_test." + std::to_string(getpid()));
  // The process id in the name keeps test runs at the same time out of each other's directory.
  std::filesystem::create_directories(dir);
  char hash[16];
  // Eight hex digits, ".0" and the terminating zero take 11 of the 16 bytes. This is the file name
  // under which OpenSSL's directory lookup searches for a subject.
  snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(pki.root.get()));
  for (const std::filesystem::path& file : {dir / "roots.pem", dir / hash}) {
    std::ofstream(file) << Pem(pki.root.get());
  }
  {
    // OpenSSL's default paths read these two variables, so a store set up with those defaults
    // would find the test root and accept the chain.
    ScopedEnv cert_file("SSL_CERT_FILE", (dir / "roots.pem").string());
    ScopedEnv cert_dir("SSL_CERT_DIR", dir.string());
    Context ctx = LazyContext(std::nullopt);
    // The test root was made in this process, so no system's roots can contain it and the expected
    // error is the same on every machine.
    EXPECT_EQ(
        Verify(SSL_CTX_get_cert_store(ctx.get()), pki.leaf.get(), {pki.intermediate.get()}).error,
        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  std::filesystem::remove_all(dir);
}

TEST(UseTrustedRoots, TrustsTheSystemRoots) {
  std::string pem;
  // Takes the first file of the list that opens; if none does, the text stays empty and the test
  // is skipped below.
  for (const char* file : kSystemRootFiles) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream data;
    data << in.rdbuf();
    pem = data.str();
    break;
  }
  // Any root of the system's bundle that is valid today must verify as a chain of its own.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert root;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // X509_cmp_current_time returns 0 for a time it cannot read, so the two strict comparisons
    // also pass over such a certificate.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) > 0 &&
        X509_cmp_current_time(X509_get0_notBefore(cert)) < 0) {
      // Ownership moves to root, so the break must skip the free that the rejected certificates
      // get.
      root.reset(cert);
      break;
    }
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (root == nullptr) GTEST_SKIP() << "this machine has no system roots";
  Context ctx = LazyContext(std::nullopt);
  // The null purpose matters because the target is itself a CA certificate, not a server's.
  EXPECT_EQ(Verify(SSL_CTX_get_cert_store(ctx.get()), root.get(), {}, nullptr).error, X509_V_OK);
}

}  // namespace
}  // namespace platform
