// The roots a TLS client context trusts, loaded into its certificate store when it is made.
#include "platform/trust_openssl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

namespace platform {
namespace {

// The system's roots come from the distribution's CA file, named here on purpose: left to
// itself, OpenSSL would also honour SSL_CERT_FILE and SSL_CERT_DIR, and a host machine's
// environment must not decide whom the tool trusts. The first file that exists wins.
constexpr const char* kSystemRootFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine without ca-certificates, BSDs
};

const char* SystemRootFile() {
  for (const char* candidate : kSystemRootFiles) {
    if (access(candidate, R_OK) == 0) return candidate;
  }
  return nullptr;
}

// Adds every certificate of the PEM text to the store; other blocks (keys) are skipped.
Result<void> AddBundle(X509_STORE* store, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  if (bio != nullptr) {
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
  if (added == 0) return Fail("failed to load custom CA bundle PEM file");
  return {};
}

}  // namespace

Result<void> UseTrustedRoots(ssl_ctx_st* ctx, const std::optional<std::string>& ca_bundle_pem) {
  // A fresh context's store is empty, and nothing here ever fills it from the default paths.
  if (ca_bundle_pem) return AddBundle(SSL_CTX_get_cert_store(ctx), *ca_bundle_pem);
  const char* file = SystemRootFile();
  // Without a root file nothing is trusted: verification then fails, it never passes.
  if (file == nullptr) return {};
  if (SSL_CTX_load_verify_locations(ctx, file, nullptr) != 1) {
    ERR_clear_error();
    return Fail(std::string("failed to load the system's CA certificates from ") + file);
  }
  return {};
}

}  // namespace platform
