/*
 * Copies text one code point at a time, replacing what could steer a terminal with visible hex.
 * Each step asks utf8::SequenceLength first: 0 marks a byte to escape alone, and another length is
 * decoded and passed over whole.
 */
#include "check/printable.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace check {
namespace {

bool IsBidiControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

void AppendHex(std::string& out, std::string_view prefix, char32_t value, int digits) {
  out += prefix;
  // Highest digit first: 0x202E with 4 digits shifts by 12, 8, 4 and 0 and gives 202e.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += HexDigitLower(static_cast<unsigned>(value >> shift) & 0xF);
  }
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* const end = text.data() + text.size();
  for (const char* p = text.data(); p < end;) {
    const std::size_t length = utf8::SequenceLength(p, end);
    if (length == 0) {
      AppendHex(out, "\\x", static_cast<unsigned char>(*p), 2);
      ++p;
      continue;
    }
    const char32_t c = utf8::Decode(p, length);
    if (c < 0x20 || c == 0x7F) {
      AppendHex(out, "\\x", c, 2);
    } else if ((c >= 0x80 && c < 0xA0) || IsBidiControl(c)) {
      AppendHex(out, "\\u", c, 4);
    } else {
      out.append(p, length);
    }
    p += length;
  }
  return out;
}

}  // namespace check
