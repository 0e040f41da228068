// Where POSIX distributions keep the system's trusted root certificates. The tool names them
// itself on purpose: left to itself, the TLS library would also honour SSL_CERT_FILE and
// SSL_CERT_DIR, and a host machine's environment must not decide whom the tool trusts.
#pragma once

#include <cstddef>

namespace tls {

// Files of concatenated PEM certificates; the first that exists wins.
inline constexpr const char* kSystemRootFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",              // openSUSE
    "/etc/ssl/cert.pem",                   // Alpine without ca-certificates, BSDs
};

// A distribution's CA file is a few hundred KiB; the cap only keeps a broken one in bounds.
inline constexpr std::size_t kMaxSystemRootsBytes = std::size_t{64} << 20;

// Directories of certificates reached through links named by subject hash ("5ad8a5d6.0").
inline constexpr const char* kSystemRootDirectories[] = {
    "/etc/ssl/certs",                                  // Debian, Ubuntu, Alpine
    "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL
};

// Where this machine keeps them, found once per process.
struct SystemRoots {
  const char* directory = nullptr;  // the first of kSystemRootDirectories that is hashed; else
  const char* file = nullptr;       // the first of kSystemRootFiles that can be read; else none
};
const SystemRoots& FindSystemRoots();

// Whether this machine holds trusted root certificates of its own, which a send without a CA
// bundle verifies servers with: on POSIX those found above, on Windows the system's root store.
bool HasSystemRoots();

}  // namespace tls
