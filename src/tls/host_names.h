// Whether a server certificate names the host a request is for, read the way the POSIX
// transport's TLS library reads it: only the certificate's subjectAltName entries count, never
// its subject's common name.
#pragma once

#include <string_view>

namespace tls {

// True when `pattern`, a DNS name of a certificate's subjectAltName, names `host`: the same
// name in any letter case, or a wildcard that is the whole first label ("*.example.com") and
// stands for exactly one label (of letters, digits and hyphens) under a parent of at least two
// labels. A wildcard within a label ("w*.example.com") names nothing.
bool DnsNameMatches(std::string_view pattern, std::string_view host);

}  // namespace tls
