// Feeds arbitrary bodies to the gzip decoder. It must never crash; what it accepts must stay
// accepted with the same text when a second copy follows, and must be refused when cut short.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<std::string> decoded = platform::Gunzip(body);
  if (!decoded) {
    if (!decoded.error().text.starts_with("gzip: ")) __builtin_trap();
    return 0;
  }
  if (body.empty()) return 0;
  Result<std::string> twice = platform::Gunzip(std::string(body) + std::string(body));
  if (!twice || *twice != *decoded + *decoded) __builtin_trap();
  // Every member ends in an 8-byte trailer, so the last byte is never optional.
  if (platform::Gunzip(body.substr(0, size - 1))) __builtin_trap();
  return 0;
}
