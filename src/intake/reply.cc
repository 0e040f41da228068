#include "intake/reply.h"

#include "intake/byte_scan.h"
#include "intake/utf8.h"

namespace intake {
namespace {

bool NeedsLook(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c >= 0x80;
}

void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;  // start of the bytes written as they are
  out += '"';
  while (p < end) {
    while (end - p >= 8) {
      const std::uint64_t word = bytes::Load(p);
      if (bytes::Below(word, 0x20) | bytes::NonAscii(word) | bytes::Equal(word, '"') |
          bytes::Equal(word, '\\') | bytes::Equal(word, '<') | bytes::Equal(word, '>') |
          bytes::Equal(word, '&')) {
        break;
      }
      p += 8;
    }
    if (p == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (!NeedsLook(c)) {
      ++p;
      continue;
    }
    std::size_t length = 1;
    if (c >= 0x80) {
      length = utf8::SequenceLength(p, end);
      if (length != 0) {
        const char32_t scalar = utf8::Decode(p, length);
        if (scalar != 0x2028 && scalar != 0x2029) {
          p += length;
          continue;
        }
      }
    }
    out.append(run, p);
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
        if (c < 0x80) {  // other control bytes, '<', '>' and '&'
          out += {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        } else if (length == 0) {
          out += "\\ufffd";
          length = 1;
        } else {  // U+2028 or U+2029
          out += (static_cast<unsigned char>(p[2]) == 0xA8) ? "\\u2028" : "\\u2029";
        }
    }
    p += length;
    run = p;
  }
  out.append(run, end);
  out += '"';
}

}  // namespace

Output FailureOutput(const Error& error) { return Output{std::nullopt, error.text}; }

Output SuccessOutput(std::string_view message_id) {
  return Output{"Email sent successfully. MessageId: " + std::string(message_id), ""};
}

std::string FormatReply(const Output& output) {
  std::string reply;
  reply.reserve(32 + output.Error.size() + (output.Result ? output.Result->size() : 4));
  reply += "{\"result\":";
  if (output.Result) {
    AppendJsonString(reply, *output.Result);
  } else {
    reply += "null";
  }
  reply += ",\"error\":";
  AppendJsonString(reply, output.Error);
  reply += "}\n";
  return reply;
}

}  // namespace intake
