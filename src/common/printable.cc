#include "common/printable.h"

#include "common/hex.h"
#include "common/utf8.h"

bool IsTerminalControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

namespace {

void AppendHexByte(std::string& out, unsigned char c) {
  out += {'\\', 'x', HexDigitUpper(c >> 4), HexDigitUpper(c)};
}

// Appends the character at `p` (of `length` bytes, 0 for a byte that starts none), escaped
// where a terminal would act on it.
void AppendShown(std::string& out, const char* p, std::size_t length) {
  if (length == 0) return AppendHexByte(out, static_cast<unsigned char>(*p));
  const char32_t c = utf8::Decode(p, length);
  if (!IsTerminalControl(c)) {
    out.append(p, length);
  } else if (c < 0x80) {
    AppendHexByte(out, static_cast<unsigned char>(c));
  } else {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HexDigitUpper(c >> shift);
  }
}

}  // namespace

std::string EscapeForTerminal(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8::SequenceLength(p, end);
    AppendShown(out, p, length);
    p += length == 0 ? 1 : length;
  }
  return out;
}

std::string BoundedForTerminal(std::string_view text, std::size_t max_bytes) {
  std::string escaped = EscapeForTerminal(text);
  if (escaped.size() <= max_bytes) return escaped;
  // Again, character by character, as far as there is room: neither a character nor an escape
  // is ever cut in two.
  constexpr std::string_view kMore = "...";
  const std::size_t room = max_bytes > kMore.size() ? max_bytes - kMore.size() : 0;
  std::string out;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8::SequenceLength(p, end);
    std::string shown;
    AppendShown(shown, p, length);
    if (out.size() + shown.size() > room) break;
    out += shown;
    p += length == 0 ? 1 : length;
  }
  return out + std::string(kMore);
}
