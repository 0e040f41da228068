#include "intake/params.h"

#include <string_view>

#include "common/utf8.h"

namespace intake {
namespace {

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

// The name is lower-cased character by character by the simple lower-case mapping, as far as
// that can matter: the eight names are ASCII, and the only non-ASCII characters that lower-case
// to ASCII are U+0130 (to 'i') and U+212A KELVIN SIGN (to 'k'). Every other non-ASCII character
// lower-cases to a non-ASCII one, so a name that holds one matches nothing and needs no table.
const Parameter* ParameterFor(std::string_view name) {
  char lowered[16];  // longer than the longest name
  std::size_t n = 0;
  for (std::size_t i = 0; i < name.size(); ++n) {
    if (n == sizeof lowered) return nullptr;
    const char c = name[i];
    if (static_cast<unsigned char>(c) < 0x80) {
      lowered[n] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      i += 1;
    } else if (name.substr(i, 2) == "\xC4\xB0") {  // U+0130
      lowered[n] = 'i';
      i += 2;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      lowered[n] = 'k';
      i += 3;
    } else {
      return nullptr;
    }
  }
  const std::string_view key(lowered, n);
  for (const Parameter& parameter : kParameters) {
    if (parameter.name == key) return &parameter;
  }
  return nullptr;
}

void TrimWhiteSpace(std::string& text) {
  const char* const begin = text.data();
  const char* first = begin;
  const char* last = begin + text.size();  // one past the kept bytes
  while (first < last) {
    const std::size_t length = utf8::SequenceLength(first, last);
    if (length == 0 || !IsWhiteSpace(utf8::Decode(first, length))) break;
    first += length;
  }
  while (first < last) {
    // Step back to the start of the last character; a stray continuation byte is not white
    // space, so three steps at most are enough.
    const char* start = last - 1;
    while (start > first && last - start < 4 &&
           (static_cast<unsigned char>(*start) & 0xC0) == 0x80) {
      --start;
    }
    const auto length = static_cast<std::size_t>(last - start);
    if (utf8::SequenceLength(start, last) != length || !IsWhiteSpace(utf8::Decode(start, length))) {
      break;
    }
    last = start;
  }
  text.resize(static_cast<std::size_t>(last - begin));
  text.erase(0, static_cast<std::size_t>(first - begin));
}

SendRequest ExtractParams(Input&& input) {
  SendRequest request;
  for (Param& param : input.Params) {
    const Parameter* parameter = ParameterFor(param.InputName);
    if (parameter == nullptr) continue;
    TrimWhiteSpace(param.CompValue);
    request.*parameter->member = std::move(param.CompValue);
  }
  return request;
}

}  // namespace intake
