#include "intake/json_reader.h"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string_view>

#include "common/hex.h"
#include "common/utf8.h"
#include "intake/byte_scan.h"
#include "intake/json_syntax.h"

namespace intake {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

// Standard input as it arrives. Grown with realloc: the C library can move the pages of a large
// block instead of copying them, so a document of any size is read in linear time, and only the
// bytes read are ever touched.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer() { std::free(data_); }

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<char> free_space() { return {data_ + size_, capacity_ - size_}; }
  void Commit(std::size_t n) { size_ += n; }

  // Makes room for at least `min_free` more bytes; false when memory has run out.
  bool MakeRoom(std::size_t min_free) {
    if (capacity_ - size_ >= min_free) return true;
    const std::size_t capacity = std::max(capacity_ * 2, size_ + min_free);
    void* grown = std::realloc(data_, capacity);
    if (grown == nullptr) return false;
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
    return true;
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The value of a unicode escape's four digits, which the syntax scan has checked.
char32_t Hex4(const char* p) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 4 | static_cast<char32_t>(HexDigitValue(p[i]));
  return value;
}

// Decodes the escape at `p` (a backslash) onto `out`; returns where the escape ends.
// A high surrogate followed by an escaped low surrogate gives one character; any other
// surrogate gives U+FFFD and leaves what follows to be read on its own.
const char* AppendEscape(const char* p, const char* end, std::string& out) {
  switch (p[1]) {
    case 'b':
      out += '\b';
      return p + 2;
    case 'f':
      out += '\f';
      return p + 2;
    case 'n':
      out += '\n';
      return p + 2;
    case 'r':
      out += '\r';
      return p + 2;
    case 't':
      out += '\t';
      return p + 2;
    case 'u':
      break;
    default:  // '"', '\\' or '/'
      out += p[1];
      return p + 2;
  }
  char32_t c = Hex4(p + 2);
  p += 6;
  if (c >= 0xD800 && c <= 0xDFFF) {
    char32_t paired = 0xFFFD;
    if (c < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
      const char32_t low = Hex4(p + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        paired = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        p += 6;
      }
    }
    c = paired;
  }
  utf8::Append(out, c);
  return p;
}

// Appends the decoded content of a string (the bytes between its quotes) onto `out`: escapes
// are decoded, valid UTF-8 is copied in runs, and each byte outside a valid sequence becomes
// U+FFFD.
void AppendUnescaped(const char* p, const char* end, std::string& out) {
  const std::string_view content(p, static_cast<std::size_t>(end - p));
  const char* run = p;  // start of the bytes that are copied as they are
  while (p < end) {
    p = content.data() +
        bytes::SkipAsciiWithoutBackslash(content, static_cast<std::size_t>(p - content.data()));
    if (p == end) break;
    if (*p == '\\') {
      out.append(run, p);
      p = AppendEscape(p, end, out);
      run = p;
      continue;
    }
    // A non-ASCII byte: copied with its sequence when it starts a valid one.
    if (const std::size_t length = utf8::SequenceLength(p, end); length != 0) {
      p += length;
      continue;
    }
    out.append(run, p);
    out.append(utf8::kReplacement);
    run = ++p;
  }
  out.append(run, end);
}

// A key matches a member's name when the two are equal under simple case folding. The names
// are ASCII letters; the only non-ASCII characters whose fold class holds an ASCII letter are
// U+017F (with s) and U+212A KELVIN SIGN (with k), so nothing else can match.
bool KeyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char want : name) {
    if (i == key.size()) return false;
    const char c = key[i];
    if (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') == want : c == want) {
      i += 1;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

const char* KindOf(char first) {
  switch (first) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

// Decodes a value that has passed the grammar check, so it looks for no syntax errors and
// trusts every bracket, quote and escape it meets. Values it has no place for are skipped by
// counting brackets, so nesting costs no machine stack.
class Decoder {
 public:
  // With `layout`, notes there where each parameter's strings were; otherwise costs nothing.
  Decoder(std::string_view value, const std::vector<SyntaxScanner::Span>& long_strings,
          RequestLayout* layout)
      : begin_(value.data()),
        p_(value.data()),
        end_(value.data() + value.size()),
        long_strings_(long_strings),
        layout_(layout) {}

  Result<Input> DecodeInput() {
    SkipSpace();
    if (*p_ == 'n') return Input{};
    if (*p_ != '{') return tl::make_unexpected(Mismatch("request", "object"));
    // Every element ever decoded since the list was last emptied: a repeated "params" is
    // decoded over these position by position, even over positions a shorter list dropped.
    std::vector<Param> decoded;
    std::size_t length = 0;
    const bool ok = ForEachMember([&](Key key) {
      if (key == Key::kParams) return DecodeParams(decoded, length);
      SkipValue();
      return true;
    });
    if (!ok) return tl::make_unexpected(mismatch_);
    decoded.resize(length);
    if (layout_ != nullptr) layout_->params.resize(length);
    return Input{std::move(decoded)};
  }

 private:
  enum class Key { kOther, kParams, kInputName, kCompValue };

  // A mismatch ends decoding at once. The grammar check has passed, so nothing after it could
  // fail in another way, and the first mismatch is the one reported.
  Error Mismatch(const char* place, const char* type) {
    return Error{std::string("json: cannot unmarshal ") + KindOf(*p_) + " into " + place +
                 " of type " + type};
  }
  bool Fail(const char* place, const char* type) {
    mismatch_ = Mismatch(place, type);
    return false;
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }

  // The closing quote of the string whose content starts at `s`. Strings are met in document
  // order, so the next long string the grammar check noted is the only one to look at.
  const char* StringEnd(const char* s) {
    const auto offset = static_cast<std::size_t>(s - begin_);
    while (next_long_ < long_strings_.size() && long_strings_[next_long_].begin < offset) {
      ++next_long_;
    }
    if (next_long_ < long_strings_.size() && long_strings_[next_long_].begin == offset) {
      return begin_ + long_strings_[next_long_++].end;
    }
    const std::string_view rest(s, static_cast<std::size_t>(end_ - s));
    for (std::size_t i = 0;;) {
      i = bytes::FindQuoteOrBackslash(rest, i);
      if (rest[i] == '"') return s + i;
      i += 2;  // the escaped byte cannot end the string
    }
  }

  // Replaces `out` with the string at p_, decoded; with `span`, notes there where it was.
  void DecodeStringInto(std::string& out, RequestLayout::Span* span) {
    const char* content = p_ + 1;
    const char* close = StringEnd(content);
    if (span != nullptr) {
      *span = {static_cast<std::size_t>(content - begin_),
               static_cast<std::size_t>(close - begin_)};
    }
    out.clear();
    out.reserve(static_cast<std::size_t>(close - content));  // escapes only shrink it
    AppendUnescaped(content, close, out);
    p_ = close + 1;
  }

  // Reads the key at p_ and the colon after it, leaving p_ at the member's value.
  Key ReadKey() {
    // A matching key is at most nine characters, each at most six bytes as an escape; longer
    // keys are not decoded at all.
    constexpr std::ptrdiff_t kLongestMatch = 9 * 6;
    const char* content = p_ + 1;
    const char* close = StringEnd(content);
    Key key = Key::kOther;
    if (close - content <= kLongestMatch) {
      std::string name;
      AppendUnescaped(content, close, name);
      if (KeyMatches(name, "params")) {
        key = Key::kParams;
      } else if (KeyMatches(name, "inputname")) {
        key = Key::kInputName;
      } else if (KeyMatches(name, "compvalue")) {
        key = Key::kCompValue;
      }
    }
    p_ = close + 1;
    SkipSpace();
    ++p_;  // ':'
    SkipSpace();
    return key;
  }

  void SkipValue() {
    std::size_t depth = 0;
    do {
      const char c = *p_;
      if (c == '"') {
        p_ = StringEnd(p_ + 1) + 1;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        --depth;
      } else if (depth == 0) {  // a number or a literal on its own
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\t' &&
               *p_ != '\r' && *p_ != '\n') {
          ++p_;
        }
        return;
      }
      ++p_;
    } while (depth > 0);
  }

  // Calls on_member(key) with p_ at each member's value, in order, until one returns false.
  template <typename OnMember>
  bool ForEachMember(OnMember on_member) {
    ++p_;  // '{'
    SkipSpace();
    if (*p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!on_member(ReadKey())) return false;
      SkipSpace();
      const char c = *p_++;
      if (c == '}') return true;
      SkipSpace();  // after ','
    }
  }

  template <typename OnElement>
  bool ForEachElement(OnElement on_element) {
    ++p_;  // '['
    SkipSpace();
    if (*p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!on_element()) return false;
      SkipSpace();
      const char c = *p_++;
      if (c == ']') return true;
      SkipSpace();  // after ','
    }
  }

  bool DecodeParams(std::vector<Param>& decoded, std::size_t& length) {
    if (*p_ == 'n') {
      p_ += 4;
      decoded.clear();
      if (layout_ != nullptr) layout_->params.clear();
      length = 0;
      return true;
    }
    if (*p_ != '[') return Fail("params", "array");
    std::size_t i = 0;
    const bool ok = ForEachElement([&] {
      if (i == decoded.size()) decoded.emplace_back();
      RequestLayout::ParamSpans* spans = nullptr;
      if (layout_ != nullptr) {
        if (i == layout_->params.size()) layout_->params.emplace_back();
        spans = &layout_->params[i];
      }
      Param& param = decoded[i++];
      if (*p_ == 'n') {  // leaves the element as it is
        p_ += 4;
        return true;
      }
      if (*p_ != '{') return Fail("params element", "object");
      return ForEachMember([&](Key key) {
        if (key == Key::kInputName) {
          return DecodeStringMember(param.InputName, "params.inputname",
                                    spans != nullptr ? &spans->name : nullptr);
        }
        if (key == Key::kCompValue) {
          return DecodeStringMember(param.CompValue, "params.compvalue",
                                    spans != nullptr ? &spans->value : nullptr);
        }
        SkipValue();
        return true;
      });
    });
    if (!ok) return false;
    if (i == 0) {  // an empty list starts afresh
      decoded.clear();
      if (layout_ != nullptr) layout_->params.clear();
    }
    length = i;
    return true;
  }

  bool DecodeStringMember(std::string& member, const char* place, RequestLayout::Span* span) {
    if (*p_ == 'n') {  // leaves the member as it is
      p_ += 4;
      return true;
    }
    if (*p_ != '"') return Fail(place, "string");
    DecodeStringInto(member, span);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::vector<SyntaxScanner::Span>& long_strings_;
  std::size_t next_long_ = 0;
  RequestLayout* layout_;
  Error mismatch_;
};

// The first value of `text`, which `scanner` has scanned to its end with `status`, decoded;
// with `layout`, where each parameter's strings were.
Result<Input> Decoded(const SyntaxScanner& scanner, SyntaxScanner::Status status,
                      std::string_view text, RequestLayout* layout) {
  if (status == SyntaxScanner::Status::kError) return Fail(scanner.error());
  RequestLayout found{.end = scanner.end()};
  Result<Input> input = Decoder(text.substr(0, scanner.end()), scanner.long_strings(),
                                layout != nullptr ? &found : nullptr)
                            .DecodeInput();
  if (input && layout != nullptr) *layout = std::move(found);
  return input;
}

}  // namespace

Result<Input> ReadRequest(platform::System& sys) {
  ReadBuffer buffer;
  SyntaxScanner scanner;
  SyntaxScanner::Status status = SyntaxScanner::Status::kMore;
  while (status == SyntaxScanner::Status::kMore) {
    if (!buffer.MakeRoom(kReadChunk)) return Fail("out of memory");
    Result<std::size_t> got = sys.ReadStdin(buffer.free_space());
    if (!got) return tl::make_unexpected(got.error());
    if (*got == 0) {
      status = scanner.Finish();
    } else {
      buffer.Commit(*got);
      status = scanner.Scan(buffer.data(), buffer.size());
    }
  }
  return Decoded(scanner, status, std::string_view(buffer.data(), buffer.size()), nullptr);
}

Result<Input> DecodeRequest(std::string_view document, RequestLayout* layout) {
  SyntaxScanner scanner;
  SyntaxScanner::Status status = scanner.Scan(document.data(), document.size());
  if (status == SyntaxScanner::Status::kMore) status = scanner.Finish();
  return Decoded(scanner, status, document, layout);
}

}  // namespace intake
