// Roots looked up on demand must trust exactly what a store loaded with the whole bundle
// trusts: the same chains, refused with the same errors. The certificates are made here with
// OpenSSL; every chain is checked with X509_verify_cert, without a network.
#include "tls/openssl_roots.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fakes/certificates_openssl.h"
#include "fakes/scoped_env.h"
#include "gtest/gtest.h"

namespace tls {
namespace {

using fakes::ScopedEnv;

using fakes::Cert;
using fakes::CertFields;
using fakes::Key;
using fakes::MakeCert;
using fakes::MakeKey;
using fakes::Pem;
using fakes::PemBlock;
using fakes::Relabel;

using Store = std::unique_ptr<X509_STORE, fakes::OpenSslFree>;
using Context = std::unique_ptr<SSL_CTX, fakes::OpenSslFree>;

// The certificates every test draws on, made once.
struct Pki {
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
  // The root's key and subject, the subject in other string types, letter case and spacing:
  // the same Name to OpenSSL, other bytes.
  fakes::Name reencoded_name = fakes::MakeName({{"O", V_ASN1_PRINTABLESTRING, "SES-SEND  Tests"},
                                                {"CN", V_ASN1_IA5STRING, " test root CA"}});
  Cert reencoded_root = MakeCert({.key = root_key.get(), .subject = reencoded_name.get()});
  // A root whose Name holds a BMPString, and a leaf it issued.
  Key wide_key = MakeKey();
  fakes::Name wide_name =
      fakes::MakeName({{"O", V_ASN1_UTF8STRING, "ses-send tests"},
                       {"CN", V_ASN1_BMPSTRING, std::string("\0W\0i\0d\0e\0 \0C\0A", 14)}});
  Cert wide_root = MakeCert({.key = wide_key.get(), .subject = wide_name.get()});
  Cert wide_leaf = MakeCert({.common_name = "localhost",
                             .key = leaf_key.get(),
                             .issuer = wide_root.get(),
                             .issuer_key = wide_key.get(),
                             .ca = false});
  std::vector<Cert> unrelated;

  Pki() {
    for (int i = 0; i < 150; ++i) {
      unrelated.push_back(MakeCert(
          {.common_name = "Unrelated CA " + std::to_string(i), .key = unrelated_key.get()}));
    }
  }

  std::string Unrelated(std::size_t first, std::size_t end) const {
    std::string pem;
    for (std::size_t i = first; i < end; ++i) pem += Pem(unrelated[i].get());
    return pem;
  }
};

const Pki& TestPki() {
  static const Pki pki;
  return pki;
}

// What a verification ended with: the error, where in the chain, and how long the chain was.
struct Verdict {
  int error;
  int depth;
  int chain_length;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << X509_verify_cert_error_string(v.error) << " (" << v.error << ") at depth "
             << v.depth << ", chain of " << v.chain_length;
}

Verdict Verify(X509_STORE* store, X509* target, const std::vector<X509*>& untrusted,
               const char* purpose = "ssl_server") {
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (X509* cert : untrusted) sk_X509_push(chain, cert);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, target, chain);
  if (purpose != nullptr) X509_STORE_CTX_set_default(ctx, purpose);
  X509_verify_cert(ctx);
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
  for (const Cert& cert : fakes::EagerCertificates(pem))
    X509_STORE_add_cert(store.get(), cert.get());
  return store;
}

Context LazyContext(const std::optional<std::string>& pem) {
  ERR_clear_error();  // a refused signature leaves its reason queued
  Context ctx(SSL_CTX_new(TLS_client_method()));
  Result<void> used =
      UseTrustedRoots(ctx.get(), pem ? CaBundle::Read(*pem) : nullptr, platform::RealSystem());
  EXPECT_TRUE(used.has_value()) << used.error().text;
  EXPECT_EQ(ERR_peek_error(), 0u);
  return ctx;
}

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
      {"the root's Name encoded otherwise",
       pki.Unrelated(0, 3) + Pem(pki.reencoded_root.get()) + pki.Unrelated(3, 6),
       pki.root_leaf.get(),
       {},
       X509_V_OK},
      {"a root with a BMPString in its Name",
       pki.Unrelated(0, 3) + Pem(pki.wide_root.get()) + pki.Unrelated(3, 6),
       pki.wide_leaf.get(),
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
       PemBlock("CERTIFICATE", fakes::Der(pki.twin.get()).substr(0, 200)) + root,
       pki.leaf.get(),
       {pki.intermediate.get()},
       X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The context trusted the root before: only the bundle may count afterwards.
    Context ctx(SSL_CTX_new(TLS_client_method()));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), pki.root.get());
    Result<void> used =
        UseTrustedRoots(ctx.get(), CaBundle::Read(c.bundle), platform::RealSystem());
    ASSERT_TRUE(used.has_value()) << used.error().text;
    const Verdict lazy = Verify(SSL_CTX_get_cert_store(ctx.get()), c.target, c.untrusted);
    EXPECT_EQ(lazy.error, c.want) << lazy;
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
      Pem(pki.reencoded_root.get()),
      Pem(pki.wide_root.get()),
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
  const Chain chains[] = {
      {pki.leaf.get(), {pki.intermediate.get()}},
      {pki.leaf.get(), {}},
      {pki.root_leaf.get(), {}},
      {pki.bare_root_leaf.get(), {}},
      {pki.root.get(), {}},
      {pki.wide_leaf.get(), {}},
  };
  std::mt19937 random(20240611);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::string> chosen;
    for (const std::string& piece : pieces) {
      if (random() % 2 == 0) chosen.push_back(piece);
    }
    std::shuffle(chosen.begin(), chosen.end(), random);
    std::string bundle;
    for (const std::string& piece : chosen) bundle += piece;
    Context lazy = LazyContext(bundle);
    Store eager = EagerStore(bundle);
    for (const Chain& chain : chains) {
      EXPECT_EQ(Verify(SSL_CTX_get_cert_store(lazy.get()), chain.target, chain.untrusted),
                Verify(eager.get(), chain.target, chain.untrusted))
          << "bundle:\n"
          << bundle;
    }
  }
}

// Reading a bundle stops at the first certificate block that does not decode, so whether the
// root behind a damaged certificate counts depends on exactly what the decoder accepts.
TEST(UseTrustedRoots, StopsAtTheSameDamagedCertificateAsAFullRead) {
  const Pki& pki = TestPki();
  const std::string root = Pem(pki.root.get());
  const std::vector<std::string> damaged =
      fakes::DamagedCertificates(fakes::Der(pki.intermediate.get()));
  // One context throughout: each call replaces what the one before set up.
  Context lazy(SSL_CTX_new(TLS_client_method()));
  int trusted = 0;
  for (const std::string& certificate : damaged) {
    const std::string bundle = PemBlock("CERTIFICATE", certificate) + root;
    ASSERT_TRUE(
        UseTrustedRoots(lazy.get(), CaBundle::Read(bundle), platform::RealSystem()).has_value());
    const Verdict verdict = Verify(SSL_CTX_get_cert_store(lazy.get()), pki.root_leaf.get(), {});
    ASSERT_EQ(verdict, Verify(EagerStore(bundle).get(), pki.root_leaf.get(), {}))
        << "damaged certificate: " << PemBlock("CERTIFICATE", certificate);
    trusted += verdict.error == X509_V_OK;
  }
  // Both outcomes must have come up for the comparison to mean something.
  const int count = static_cast<int>(damaged.size());
  EXPECT_GT(trusted, count / 10) << "of " << count;
  EXPECT_LT(trusted, count * 9 / 10) << "of " << count;
}

// A chain that asks for a subject gets every certificate of the bundle under it, and each has
// to be parsed. Handing them to the store must cost little beyond that, however many there are:
// the store's own way of adding one compares it with all it holds.
TEST(UseTrustedRoots, ManyCertificatesUnderOneSubjectCostLittleMoreThanParsingThem) {
  using Clock = std::chrono::steady_clock;
  const Pki& pki = TestPki();
  // The root's subject and another key: a chain's search passes each of them over.
  const std::string namesakes = fakes::SerialCopies(pki.twin.get(), 10000);
  Clock::time_point start = Clock::now();
  const std::vector<Cert> parsed = fakes::EagerCertificates(namesakes);
  const Clock::duration parsing = Clock::now() - start;
  ASSERT_EQ(parsed.size(), 10000u);

  Context ctx = LazyContext(namesakes + Pem(pki.root.get()));
  start = Clock::now();
  const Verdict verdict = Verify(SSL_CTX_get_cert_store(ctx.get()), pki.root_leaf.get(), {});
  const Clock::duration checking = Clock::now() - start;
  EXPECT_EQ(verdict.error, X509_V_OK) << verdict;
  EXPECT_LT(checking, 2 * parsing + std::chrono::milliseconds(100))
      << "parsing took " << std::chrono::duration_cast<std::chrono::milliseconds>(parsing).count()
      << " ms, the check "
      << std::chrono::duration_cast<std::chrono::milliseconds>(checking).count() << " ms";
}

TEST(UseTrustedRoots, SystemRootsAreNeverTakenFromTheEnvironment) {
  const Pki& pki = TestPki();
  // The test root, where OpenSSL's defaults would find it: a file and a hashed directory.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("openssl_roots_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  char hash[16];
  snprintf(hash, sizeof hash, "%08lx.0", X509_subject_name_hash(pki.root.get()));
  for (const std::filesystem::path& file : {dir / "roots.pem", dir / hash}) {
    std::ofstream(file) << Pem(pki.root.get());
  }
  {
    ScopedEnv cert_file("SSL_CERT_FILE", (dir / "roots.pem").string());
    ScopedEnv cert_dir("SSL_CERT_DIR", dir.string());
    Context ctx = LazyContext(std::nullopt);
    EXPECT_EQ(
        Verify(SSL_CTX_get_cert_store(ctx.get()), pki.leaf.get(), {pki.intermediate.get()}).error,
        X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  }
  std::filesystem::remove_all(dir);
}

TEST(UseTrustedRoots, TrustsTheSystemRoots) {
  // Any root of the system's bundle that is valid today must verify as a chain of its own.
  const std::vector<Cert> roots = fakes::EagerCertificates(fakes::SystemCaFile().value_or(""));
  const auto root = std::find_if(roots.begin(), roots.end(), [](const Cert& cert) {
    return X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
           X509_cmp_current_time(X509_get0_notBefore(cert.get())) < 0;
  });
  if (root == roots.end()) GTEST_SKIP() << "this machine has no system roots";
  Context ctx = LazyContext(std::nullopt);
  EXPECT_EQ(Verify(SSL_CTX_get_cert_store(ctx.get()), root->get(), {}, nullptr).error, X509_V_OK);
}

}  // namespace
}  // namespace tls
