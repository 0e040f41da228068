// Feeds arbitrary bodies to the gzip decoder. It must never crash; what it accepts must stay
// accepted with the same text when a second copy follows, must be refused when cut short, and
// must never grow past the cap it is given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  constexpr std::size_t kCap = 1 << 20;
  Result<std::string> decoded = http::Gunzip(body, kCap);
  if (!decoded) {
    if (!decoded.error().text.starts_with("gzip: ")) __builtin_trap();
    return 0;
  }
  if (decoded->size() > kCap) __builtin_trap();
  if (body.empty()) return 0;
  Result<std::string> twice = http::Gunzip(std::string(body) + std::string(body), 2 * kCap);
  if (!twice || *twice != *decoded + *decoded) __builtin_trap();
  // Every member ends in an 8-byte trailer, so the last byte is never optional.
  if (http::Gunzip(body.substr(0, size - 1), kCap)) __builtin_trap();
  return 0;
}
