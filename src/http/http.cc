// The parts of the transport interface that do not depend on the HTTP library.
#include "http/http.h"

#include "common/ascii.h"
#include "tls/system_roots.h"

namespace http {

std::string_view TrimHeaderBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (EqualsIgnoringAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool SystemHasTrustedRoots() { return tls::HasSystemRoots(); }

}  // namespace http
