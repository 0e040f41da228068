// TLS for the POSIX transport, over OpenSSL: the client context its https exchanges use, and
// what each connection expects of the server before its handshake. Only the certificate's
// subjectAltName names a server, never its subject's common name.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/system.h"
#include "tls/ca_bundle.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tls {

// A client context: TLS 1.2 or later, HTTP/1.1 the one protocol offered (all the transport
// speaks), the server's chain verified against the bundle's certificates when `bundle` is not
// null, else the system's roots, within the bound BoundVerification (openssl_roots.h) sets. The
// caller frees it with SSL_CTX_free. Fails with "could not set up TLS", or as UseTrustedRoots
// does.
Result<ssl_ctx_st*> MakeClientContext(std::shared_ptr<const CaBundle> bundle,
                                      const platform::System& sys);

// Sets a connection up to expect `host`: a name goes out as the server name (SNI) and must be
// one of the certificate's DNS names, a wildcard standing for one whole first label; an IP
// address must be one of its IP addresses. Fails with "cannot check the certificate's name".
Result<void> ExpectServer(ssl_st* ssl, const std::string& host, bool host_is_ip);

// After a handshake that failed: why the server's certificate was refused, as "certificate
// verify failed: " and OpenSSL's reason; nullopt when its certificate was not the trouble.
std::optional<std::string> CertificateRefusal(const ssl_st* ssl);

// The session's protocol: "TLS 1.2", "TLS 1.3", else OpenSSL's name for it.
std::string TlsVersionName(const ssl_st* ssl);

// The DER of each certificate of the chain the server's was verified with, the server's first.
std::vector<std::string> VerifiedChain(ssl_st* ssl);

// The DER of each certificate the server sent, its own first, as it sent them: also after a
// handshake that failed on them. Empty when none arrived.
std::vector<std::string> SentChain(const ssl_st* ssl);

}  // namespace tls
