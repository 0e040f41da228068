// The parts of the transport interface that do not depend on the HTTP library.
#include "http/http.h"

#include <algorithm>
#include <cstring>

#include "common/ascii.h"
#include "tls/system_roots.h"

namespace http {

// For held bytes `at.part` stays untouched, and `at.offset` must not be past the end, since the
// unsigned subtraction would wrap. With 10 bytes, offset 8 and room for 16, it copies 2 and leaves
// offset 10; the next call returns 0.
std::size_t Body::Fill(BodyPosition& at, std::span<char> out) const {
  if (source_ != nullptr) return source_->Fill(at, out);
  const std::size_t n = std::min(out.size(), bytes_.size() - at.offset);
  std::memcpy(out.data(), bytes_.data() + at.offset, n);
  at.offset += n;
  return n;
}

std::string Body::Bytes() const {
  if (source_ == nullptr) return std::string(bytes_);
  std::string bytes(source_->size(), '\0');
  BodyPosition at;
  std::size_t filled = 0;
  // A source may leave a few bytes of its span unused, so one call may not be enough.
  while (filled < bytes.size()) {
    const std::size_t n = source_->Fill(at, std::span(bytes).subspan(filled));
    if (n == 0) break;
    filled += n;
  }
  // Cuts off the zero padding if the source ended before its announced size.
  bytes.resize(filled);
  return bytes;
}

std::string_view TrimHeaderBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An absent header gives nullopt, a header without a value gives "".
std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (EqualsIgnoringAsciiCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

bool SystemHasTrustedRoots() { return tls::HasSystemRoots(); }

}  // namespace http
