// The parts of the transport interface that do not depend on the HTTP library.
#include "dispatch/transport.h"

#include <algorithm>

namespace dispatch {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const HttpHeader& header : headers) {
    if (std::ranges::equal(header.name, name, {}, lower, lower)) return header.value;
  }
  return std::nullopt;
}

}  // namespace dispatch
