// Which certificate authorities a TLS connection trusts: the CA bundle's when one is configured,
// else the system's. Implemented over OpenSSL in trust_openssl.cc.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

struct ssl_ctx_st;

namespace platform {

// Makes `ctx` trust only the CA bundle's certificates when `ca_bundle_pem` is set, else the
// system's roots; never anything the environment names.
Result<void> UseTrustedRoots(ssl_ctx_st* ctx, const std::optional<std::string>& ca_bundle_pem);

}  // namespace platform
