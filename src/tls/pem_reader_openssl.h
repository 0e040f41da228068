// What the OpenSSL side of the PEM reader (pem_reader_openssl.cc) offers besides decoding
// certificates: a key for looking certificates up by subject, shared by the trusted roots
// (openssl_roots.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tls {

// A value shared by any two Names that OpenSSL's X509_NAME_cmp finds equal (that compares
// canonical forms: string types unified, case and spacing folded, the entries of one RDN
// unordered), computed from a Name's DER encoding. Different Names may share it too. nullopt
// for an encoding outside the plain form, which may then equal any Name.
std::optional<std::uint64_t> NameMatchKey(std::string_view name_der);

}  // namespace tls
