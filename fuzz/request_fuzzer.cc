// Any bytes on standard input end in exactly one reply line: a compact object holding "result"
// (null or a string) and then "error" (a string), each string well-formed JSON that decodes back
// to the text it carries. Reading in small chunks decides exactly as reading all at once, and as
// decoding the document held whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "fakes/fake_system.h"
#include "intake/checks.h"
#include "intake/json_reader.h"
#include "intake/params.h"
#include "intake/reply.h"

namespace {

// Aborts in every build, unlike assert, which NDEBUG would turn off.
void Require(bool ok) {
  if (!ok) std::abort();
}

bool IsValidUtf8(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8::SequenceLength(p, end);
    if (length == 0) return false;
    p += length;
  }
  return true;
}

// The text as the host reads it back: each byte outside a valid sequence as U+FFFD.
std::string AsReadBack(std::string_view text) {
  std::string out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const std::size_t length = utf8::SequenceLength(p, end);
    // Steps over a single byte on failure, so each stray byte gets its own replacement: a sequence
    // cut short as E2 82 before "A" reads as two U+FFFD and then "A".
    if (length == 0) {
      out += utf8::kReplacement;
      ++p;
    } else {
      out.append(p, length);
      p += length;
    }
  }
  return out;
}

// The check that value is not negative comes first, since the cast to unsigned would turn -1 into
// a huge digit. Comparing the digit written back with c is what refuses "A" to "F".
int HexValue(char c) {
  const int value = HexDigitValue(c);
  // The writer uses lower-case hexadecimal digits only.
  Require(value >= 0 && c == HexDigitLower(static_cast<unsigned>(value)));
  return value;
}

// Reads the JSON string that starts at reply[pos], checking its form, and returns its text.
std::string ReadJsonString(std::string_view reply, std::size_t& pos) {
  Require(pos < reply.size() && reply[pos] == '"');
  ++pos;
  std::string text;
  for (;;) {
    Require(pos < reply.size());
    const auto c = static_cast<unsigned char>(reply[pos]);
    if (c == '"') {
      ++pos;
      return text;
    }
    Require(c >= 0x20 && c != '<' && c != '>' && c != '&');
    if (c == '\\') {
      Require(pos + 1 < reply.size());
      const char kind = reply[pos + 1];
      pos += 2;
      switch (kind) {
        case '"':
        case '\\':
          text += kind;
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u': {
          // pos is already past the "u", so four digits that end exactly at the end of the reply
          // pass here; the missing closing quote is then caught by the loop.
          Require(pos + 4 <= reply.size());
          // Each digit shifts the earlier ones up by four bits: 003c goes 0, 0, 3, 0x3c, which is
          // "<".
          char32_t value = 0;
          for (int i = 0; i < 4; ++i)
            value = value << 4 | static_cast<char32_t>(HexValue(reply[pos + i]));
          pos += 4;
          // Surrogates are refused even in pairs, so a character above U+FFFF must stand in the
          // reply as plain UTF-8.
          Require(value < 0xD800 || value > 0xDFFF);
          utf8::Append(text, value);
          break;
        }
        default:
          Require(false);
      }
      continue;
    }
    const std::size_t length =
        utf8::SequenceLength(reply.data() + pos, reply.data() + reply.size());
    Require(length != 0);
    const char32_t scalar = utf8::Decode(reply.data() + pos, length);
    Require(scalar != 0x2028 && scalar != 0x2029);
    text.append(reply.substr(pos, length));
    pos += length;
  }
}

void CheckReply(const intake::Output& output) {
  const std::string reply = intake::FormatReply(output);
  // The check for empty is needed: with no bytes, size() - 1 wraps round to npos, which is also
  // what find returns, and the comparison would hold.
  Require(!reply.empty() && reply.find('\n') == reply.size() - 1);
  const std::string_view head = "{\"result\":";
  Require(reply.starts_with(head));
  std::size_t pos = head.size();
  if (output.Result) {
    Require(ReadJsonString(reply, pos) == AsReadBack(*output.Result));
  } else {
    Require(reply.compare(pos, 4, "null") == 0);
    pos += 4;
  }
  const std::string_view error_key = ",\"error\":";
  Require(reply.compare(pos, error_key.size(), error_key) == 0);
  pos += error_key.size();
  Require(ReadJsonString(reply, pos) == AsReadBack(output.Error));
  // Comparing through to the end also proves that nothing follows the closing brace and newline.
  Require(reply.compare(pos, std::string::npos, "}\n") == 0);
}

// Builds a new FakeSystem for each call, so both reads start from the first byte of the same
// input.
Result<intake::Input> Read(const std::uint8_t* data, std::size_t size, std::size_t chunk) {
  fakes::FakeSystem sys;
  sys.stdin_data.assign(reinterpret_cast<const char*>(data), size);
  sys.stdin_chunk = chunk;
  return intake::ReadRequest(sys);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Result<intake::Input> input = Read(data, size, std::size_t{1} << 16);
  const Result<intake::Input> chunked = Read(data, size, 1 + size % 7);
  // Held whole, the document is decoded without taking its bytes over.
  const Result<intake::Input> held =
      intake::DecodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
  Require(input.has_value() == chunked.has_value());
  Require(input.has_value() == held.has_value());

  intake::Output output;
  if (!input) {
    Require(input.error().text == chunked.error().text);
    Require(input.error().text == held.error().text);
    output = intake::FailureOutput(Wrap("failed to decode input", input.error()));
  } else {
    Require(input->Params.size() == chunked->Params.size());
    Require(input->Params.size() == held->Params.size());
    for (std::size_t i = 0; i < input->Params.size(); ++i) {
      const intake::Param& param = input->Params[i];
      Require(param.InputName == chunked->Params[i].InputName);
      Require(param.CompValue == chunked->Params[i].CompValue);
      Require(param.InputName == held->Params[i].InputName);
      Require(param.CompValue == held->Params[i].CompValue);
      Require(IsValidUtf8(param.InputName) && IsValidUtf8(param.CompValue));
    }
    const SendRequest request = intake::ExtractParams(std::move(*input));
    const Result<void> checked = intake::CheckRequest(request);
    output =
        checked ? intake::SuccessOutput(request.Subject) : intake::FailureOutput(checked.error());
  }
  CheckReply(output);

  // The writer on the raw bytes, valid UTF-8 or not.
  const std::string raw(reinterpret_cast<const char*>(data), size);
  CheckReply(intake::Output{raw, raw});
  return 0;
}
