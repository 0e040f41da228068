// One X.509 certificate as a CA bundle holds it: its bytes, and its subject ready for looking
// certificates up by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tls {

struct Certificate {
  std::string der;      // the certificate's DER, as the TLS library decodes it
  std::string subject;  // the DER encoding of its subject Name
  // A value that any two subjects the TLS library finds equal share (NameMatchKey); nullopt
  // where the reader has none, and then the subject may equal any name.
  std::optional<std::uint64_t> subject_key;
};

}  // namespace tls
