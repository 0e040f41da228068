// What the Windows transport trusts, over CryptoAPI: a CA bundle as a certificate store, and
// the checks of a server's certificate that WinHTTP leaves to its caller (winhttp.cc calls
// them from its status callback, before the request's head goes out).
#pragma once

// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <wincrypt.h>
// clang-format on

#include <string>
#include <vector>

#include "common/error.h"
#include "tls/ca_bundle.h"

namespace tls {

// A memory store holding the bundle's certificates. The caller closes it with CertCloseStore.
Result<HCERTSTORE> CertificateStore(const CaBundle& bundle);

// The server's chain, built from what the server sent and the certificates of `roots` with no
// network fetches, has to lead to a certificate of `roots` (the CA bundle's store), whatever
// the system trusts. Fails with "certificate signed by unknown authority", or "certificate
// chain is broken" for a bad signature, a revoked or cyclic link, or bad basic constraints
// below the bundle's certificate.
Result<void> VerifyServer(PCCERT_CONTEXT cert, HCERTSTORE roots);

// The server's certificate has to name the host in its subjectAltName: a DNS name for a name
// (DnsNameMatches), an IP address for an address; never its subject's common name. Fails with
// "certificate is not valid for the host name".
Result<void> CheckServerNames(PCCERT_CONTEXT cert, const std::string& host, bool host_is_ip);

// The DER of each certificate of the server's chain, its own first, as Windows builds it from
// what the server sent; with `roots` (may be null), up to the bundle's certificate that vouches
// for it.
std::vector<std::string> ServerChain(PCCERT_CONTEXT cert, HCERTSTORE roots);

}  // namespace tls
