/*
 * Sets up client TLS over OpenSSL and reads back what a handshake settled. The context carries the
 * trusted roots and the demand for a verified chain, but no host, so ExpectServer has to run on
 * each connection before its handshake. The remaining functions report on the connection
 * afterwards.
 */
#include "tls/openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <utility>

#include "tls/openssl_roots.h"

namespace tls {

Result<SSL_CTX*> MakeClientContext(std::shared_ptr<const CaBundle> bundle,
                                   const platform::System& sys) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    // Errors stay queued per thread, and one left behind could be taken for a failure of a later
    // TLS call.
    ERR_clear_error();
    return Fail("could not set up TLS");
  }
  // HTTP/1.1 is all this client speaks, so it is all that it offers.
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The list is length-prefixed: the 8 counts the bytes of "http/1.1".
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  if (Result<void> roots = UseTrustedRoots(ctx, std::move(bundle), sys); !roots) {
    // A failed result carries only the error, so the context is freed here; on success it passes
    // to the caller.
    SSL_CTX_free(ctx);
    return tl::make_unexpected(roots.error());
  }
  return ctx;
}

Result<void> ExpectServer(SSL* ssl, const std::string& host, bool host_is_ip) {
  bool named;
  if (host_is_ip) {
    // No server name for an address: SNI carries host names only.
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // Only the certificate's DNS names count: a subject's common name is never read as one.
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    named =
        SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (named) return {};
  ERR_clear_error();
  return Fail("cannot check the certificate's name");
}

std::optional<std::string> CertificateRefusal(const SSL* ssl) {
  const long verified = SSL_get_verify_result(ssl);
  // OpenSSL also reports X509_V_OK when the peer presented no certificate.
  if (verified == X509_V_OK) return std::nullopt;
  return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
}

std::string TlsVersionName(const SSL* ssl) {
  switch (SSL_version(ssl)) {
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    default:
      return SSL_get_version(ssl);
  }
}

namespace {

// A null stack gives an empty chain, and a certificate that cannot be encoded is left out.
std::vector<std::string> Ders(const STACK_OF(X509) * certificates) {
  std::vector<std::string> chain;
  for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
    X509* cert = sk_X509_value(certificates, i);
    const int size = i2d_X509(cert, nullptr);
    if (size <= 0) continue;
    std::string der(static_cast<std::size_t>(size), '\0');
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy.
    auto* out = reinterpret_cast<unsigned char*>(der.data());
    if (i2d_X509(cert, &out) == size) chain.push_back(std::move(der));
  }
  return chain;
}

}  // namespace

std::vector<std::string> VerifiedChain(SSL* ssl) { return Ders(SSL_get0_verified_chain(ssl)); }

// A client's peer chain starts with the server's own certificate.
std::vector<std::string> SentChain(const SSL* ssl) { return Ders(SSL_get_peer_cert_chain(ssl)); }

}  // namespace tls
