// Which certificates a TLS context of the POSIX transport trusts: the system's roots, or only
// the certificates of the user's CA bundle. Certificates are parsed when a chain asks for them,
// not when the context is set up: a send needs one root, and a system's bundle holds ~145.
// Checking a server's chain runs inside the TLS handshake, where no timer can stop it: it is
// held to the connection's deadline here instead.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "common/deadline.h"
#include "common/error.h"
#include "platform/system.h"
#include "tls/ca_bundle.h"

struct ssl_ctx_st;
struct ssl_st;

namespace tls {

// Makes `ctx` trust only the CA bundle's certificates when `bundle` is not null, else the
// system's roots; never anything the environment names. Replaces the context's certificate
// store, so whatever it trusted before is dropped. The context keeps the bundle.
//
// The system's roots are the distribution's hashed certificate directory, else its CA file,
// read with `sys` (system_roots.h); a machine with neither trusts nothing, so every chain is
// refused. Fails only when the TLS library cannot set the store up, or the system's CA file
// exists but cannot be read (then with the operating system's description).
//
// The context's connections then check the server's chain within the bound BoundVerification
// sets: the bundle's certificates are parsed only while there is time left, and a check that
// ends after the deadline fails.
Result<void> UseTrustedRoots(ssl_ctx_st* ctx, std::shared_ptr<const CaBundle> bundle,
                             const platform::System& sys);

// Holds the checks of the server's chain on `ssl`, a connection of a context set up by
// UseTrustedRoots, to `deadline` from now on; none: unbounded. Certificates parsed before the
// deadline stay parsed for the context's next connections.
void BoundVerification(ssl_st* ssl, std::optional<SteadyTime> deadline);

// True once a check of the server's chain on `ssl` failed because its deadline had passed.
bool VerificationTimedOut(const ssl_st* ssl);

}  // namespace tls
