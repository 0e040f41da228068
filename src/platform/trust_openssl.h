// Which certificates a TLS context of the POSIX transport trusts: the system's roots, or only
// the certificates of the user's CA bundle. Certificates are parsed when a chain asks for them,
// not when the context is set up: a send needs one root, and a system's bundle holds ~145.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

struct ssl_ctx_st;

namespace platform {

// Makes `ctx` trust only the CA bundle's certificates when `ca_bundle_pem` is not null, else the
// system's roots; never anything the environment names. Replaces the context's certificate
// store, so whatever it trusted before is dropped.
//
// A bundle counts the certificates that reading it one PEM certificate after another yields,
// up to the first block that cannot be read; other PEM blocks and text between blocks are
// passed over. The system's roots are the distribution's hashed certificate directory, else
// its CA file; a machine with neither trusts nothing, so every chain is refused. Fails only
// when the TLS library cannot set the store up, or the system's CA file exists but cannot be
// read (then with the operating system's description).
Result<void> UseTrustedRoots(ssl_ctx_st* ctx, const std::string* ca_bundle_pem);

}  // namespace platform
