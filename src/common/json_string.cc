/*
 * Walks the text once, appending to `out`: bytes from 0x80 up are taken as whole UTF-8 sequences,
 * lower ones singly through the switch.
 */
#include "common/json_string.h"

#include "common/hex.h"
#include "common/printable.h"
#include "common/utf8.h"

// One byte at a time: the texts are lines, so speed cannot matter here.
void AppendJsonString(std::string& out, std::string_view text, bool terminal_safe) {
  const char* p = text.data();
  const char* const end = p + text.size();
  out += '"';
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const std::size_t length = utf8::SequenceLength(p, end);
      if (length == 0) {
        out += "\\ufffd";
        // Skipping a single byte lets a valid character right after a bad byte still be read
        // whole.
        ++p;
        continue;
      }
      const char32_t scalar = utf8::Decode(p, length);
      if (scalar == 0x2028) {
        out += "\\u2028";
      } else if (scalar == 0x2029) {
        out += "\\u2029";
      } else if (terminal_safe && IsTerminalControl(scalar)) {
        out += "\\u";
        // Four digits are enough, since IsTerminalControl accepts nothing above U+2069: U+202E
        // gives 2, 0, 2, e from shifts 12, 8, 4, 0.
        for (int shift = 12; shift >= 0; shift -= 4) out += HexDigitLower(scalar >> shift);
      } else {
        out.append(p, length);
      }
      p += length;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&' || (terminal_safe && c == 0x7F)) {
          out += {'\\', 'u', '0', '0', HexDigitLower(c >> 4), HexDigitLower(c)};
        } else {
          out += static_cast<char>(c);
        }
    }
    ++p;
  }
  out += '"';
}
