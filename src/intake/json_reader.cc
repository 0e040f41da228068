#include "intake/json_reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "common/hex.h"
#include "common/utf8.h"
#include "intake/byte_scan.h"
#include "intake/json_syntax.h"

namespace intake {
namespace {

// Reads of a page at a time while the document is small, so that a small one touches no more
// memory than it needs, then of larger chunks.
constexpr std::size_t kSmallRead = 4096;
constexpr std::size_t kLargeRead = 64 * 1024;
constexpr std::size_t kSmallDocument = 64 * 1024;
// Once a document outgrows kSmallDocument, this much room is set aside for it at once: address
// space only, whose pages the C library and the system hand out untouched, so that only the
// bytes read are ever touched and a document of up to this size is never moved.
constexpr std::size_t kLargeDocument = 64 * 1024 * 1024;

// Makes room in `document` for the next read and returns it, empty when memory has run out.
// The room is part of the string, to be cut back to what the read gave.
std::span<char> ReadRoom(std::string& document) {
  const std::size_t size = document.size();
  if (document.capacity() - size < kSmallRead) {
    const std::size_t capacity = document.capacity();
    try {
      document.reserve(capacity < kSmallDocument   ? kSmallDocument
                       : capacity < kLargeDocument ? kLargeDocument
                                                   : 2 * capacity);
    } catch (const std::bad_alloc&) {
      return {};
    }
  }
  const std::size_t room =
      std::min(document.capacity() - size, size < kSmallDocument ? kSmallRead : kLargeRead);
  // A large document's fresh pages come in a read's worth at a time, not one fault each.
  if (size >= kSmallDocument) platform::PrepareForWrite({document.data() + size, room});
  document.resize(size + room);
  return {document.data() + size, room};
}

// The value of a unicode escape's four digits, which the syntax scan has checked.
char32_t Hex4(const char* p) {
  char32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 4 | static_cast<char32_t>(HexDigitValue(p[i]));
  return value;
}

// Decoded text written over the string it is decoded from, which it never outgrows but for a
// byte outside a valid UTF-8 sequence (one byte read, three written). Where a replacement
// would overtake what is still to be read, the text goes on in a string of its own.
class InPlaceText {
 public:
  explicit InPlaceText(char* begin) : begin_(begin), end_(begin) {}

  void append(const char* first, const char* last) {
    append(first, static_cast<std::size_t>(last - first));
  }
  void append(const char* bytes, std::size_t n) {
    if (spilled_) {
      spilled_->append(bytes, n);
      return;
    }
    if (n > 32) {
      std::memmove(end_, bytes, n);
    } else {
      // Most runs between escapes are short: copied forward a word at a time, which is safe
      // as the text never starts after the bytes it is written from.
      std::size_t i = 0;
      for (; n - i >= 8; i += 8) {
        char word[8];
        std::memcpy(word, bytes + i, 8);
        std::memcpy(end_ + i, word, 8);
      }
      for (; i < n; ++i) end_[i] = bytes[i];
    }
    end_ += n;
  }
  void push_back(char c) { append(&c, 1); }
  void operator+=(char c) { push_back(c); }

  // Appends the decoded form of string content that is valid UTF-8.
  template <typename DecodeValid>
  void AppendValid(const char* p, const char* end, DecodeValid decode) {
    if (spilled_) {
      decode(p, end, *spilled_);
    } else {
      end_ = decode.template operator()<true>(p, end, end_);
    }
  }

  // Appends U+FFFD for the bad byte just before `read`.
  void Replace(const char* read) {
    constexpr std::size_t kSize = sizeof utf8::kReplacement - 1;
    if (!spilled_ && end_ + kSize > read) spilled_.emplace(begin_, end_);
    append(utf8::kReplacement, kSize);
  }

  // The decoded text where it was written, when it fitted there.
  std::optional<std::string_view> Written() const {
    if (spilled_) return std::nullopt;
    return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_));
  }
  std::string& Spilled() { return *spilled_; }

 private:
  char* begin_;
  char* end_;
  std::optional<std::string> spilled_;
};

void Replace(std::string& out, const char* /*read*/) { out.append(utf8::kReplacement); }
void Replace(InPlaceText& out, const char* read) { out.Replace(read); }

// Decodes the escape at `p` (a backslash) onto `out`; returns where the escape ends. Writes
// only after reading the escape whole, and never more bytes than it holds.
// A high surrogate followed by an escaped low surrogate gives one character; any other
// surrogate gives U+FFFD and leaves what follows to be read on its own.
template <typename Out>
const char* AppendEscape(const char* p, const char* end, Out& out) {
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

// Appends at a pointer, which the caller has made room for.
struct RawText {
  char* end;
  void append(const char* bytes, std::size_t n) {
    std::memcpy(end, bytes, n);
    end += n;
  }
  void push_back(char c) { *end++ = c; }
  void operator+=(char c) { push_back(c); }
};

// Decodes string content that is valid UTF-8, so that only its escapes need a look, to `out`:
// in place (kInPlace: `out` is at or before `p` in the same text) or into room for end - p
// bytes. Returns the end of what it wrote.
struct DecodeValid {
  template <bool kInPlace>
  char* operator()(const char* p, const char* end, char* out, const char* limit = nullptr) const {
    return Decode<kInPlace>(p, end, out, limit);
  }
  // Advances `p` to where it stopped, at or past `limit`.
  template <bool kInPlace>
  static char* Decode(const char*& p, const char* end, char* out, const char* limit) {
    const auto unescape = [end](const char*& at, char*& to) {
      if (const char c = bytes::kShortEscapes[static_cast<unsigned char>(at[1])]; c != 0) {
        *to++ = c;
        at += 2;
        return;
      }
      RawText text{to};
      at = AppendEscape(at, end, text);
      to = text.end;
    };
    return bytes::CopyBetweenEscapes<kInPlace>(p, end, out, unescape, bytes::WideLevel(), limit);
  }
  // Room is made a piece at a time, so that no more of it is touched than the text needs.
  void operator()(const char* p, const char* end, std::string& out) const {
    constexpr std::size_t kPiece = 4096;
    constexpr std::size_t kBeyond = 64;  // how far past its limit a piece may be read
    while (p < end) {
      const auto left = static_cast<std::size_t>(end - p);
      const std::size_t size = out.size();
      out.resize(size + std::min(left, kPiece + kBeyond));
      char* const written =
          Decode<false>(p, end, out.data() + size, left > kPiece ? p + kPiece : end);
      out.resize(static_cast<std::size_t>(written - out.data()));
    }
  }
};

void AppendValid(const char* p, const char* end, std::string& out) { DecodeValid()(p, end, out); }
void AppendValid(const char* p, const char* end, InPlaceText& out) {
  out.AppendValid(p, end, DecodeValid());
}

// Appends the decoded content of a string (the bytes between its quotes) onto `out`: escapes
// are decoded, valid UTF-8 is copied in runs, and each byte outside a valid sequence becomes
// U+FFFD. Writes to `out` only bytes that it has read.
template <typename Out>
void AppendUnescaped(const char* p, const char* end, Out& out) {
  // Where the CPU checks UTF-8 quickly, content that is valid throughout is copied without
  // a look at its characters outside ASCII.
  if (const bytes::Wide level = bytes::WideLevel();
      level != bytes::Wide::kNone &&
      bytes::IsValidUtf8Wide(std::string_view(p, static_cast<std::size_t>(end - p)), level)) {
    AppendValid(p, end, out);
    return;
  }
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
    run = ++p;
    Replace(out, p);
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

  // Decodes the value at the start of `*document`, which it may take: the longest string is
  // decoded over the document's first bytes, and the document, cut down to that text, becomes
  // the member it fills. So the largest text of a request is never copied.
  Decoder(std::string* document, std::size_t value_end,
          const std::vector<SyntaxScanner::Span>& long_strings)
      : Decoder(std::string_view(document->data(), value_end), long_strings, nullptr) {
    document_ = document;
    const auto longest = std::max_element(
        long_strings.begin(), long_strings.end(),
        [](const auto& a, const auto& b) { return a.end - a.begin < b.end - b.begin; });
    if (longest != long_strings.end()) in_place_ = longest->begin;
  }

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
    if (owner_ && owner_->index < length) {
      document_->resize(owner_->size);
      Param& param = decoded[owner_->index];
      (owner_->name ? param.InputName : param.CompValue) = std::move(*document_);
    }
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

  // Replaces `out`, member `name` or not of element `index`, with the string at p_, decoded;
  // with `span`, notes there where it was.
  void DecodeStringInto(std::string& out, std::size_t index, bool name, RequestLayout::Span* span) {
    const char* content = p_ + 1;
    const char* close = StringEnd(content);
    const auto offset = static_cast<std::size_t>(content - begin_);
    if (span != nullptr) *span = {offset, static_cast<std::size_t>(close - begin_)};
    if (owner_ && owner_->index == index && owner_->name == name) owner_.reset();
    out.clear();
    p_ = close + 1;
    if (offset == in_place_) {
      // Written from the document's start: what lies before the string has been decoded
      // already, and the writing never passes the reading.
      InPlaceText text(document_->data());
      AppendUnescaped(content, close, text);
      if (std::optional<std::string_view> written = text.Written()) {
        owner_ = Owner{.index = index, .name = name, .size = written->size()};
      } else {
        out = std::move(text.Spilled());
      }
      return;
    }
    out.reserve(static_cast<std::size_t>(close - content));  // escapes only shrink it
    AppendUnescaped(content, close, out);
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
      owner_.reset();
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
      const std::size_t index = i++;
      Param& param = decoded[index];
      if (*p_ == 'n') {  // leaves the element as it is
        p_ += 4;
        return true;
      }
      if (*p_ != '{') return Fail("params element", "object");
      return ForEachMember([&](Key key) {
        if (key == Key::kInputName) {
          return DecodeStringMember(param.InputName, index, true, "params.inputname",
                                    spans != nullptr ? &spans->name : nullptr);
        }
        if (key == Key::kCompValue) {
          return DecodeStringMember(param.CompValue, index, false, "params.compvalue",
                                    spans != nullptr ? &spans->value : nullptr);
        }
        SkipValue();
        return true;
      });
    });
    if (!ok) return false;
    if (i == 0) {  // an empty list starts afresh
      decoded.clear();
      owner_.reset();
      if (layout_ != nullptr) layout_->params.clear();
    }
    length = i;
    return true;
  }

  bool DecodeStringMember(std::string& member, std::size_t index, bool name, const char* place,
                          RequestLayout::Span* span) {
    if (*p_ == 'n') {  // leaves the member as it is
      p_ += 4;
      return true;
    }
    if (*p_ != '"') return Fail(place, "string");
    DecodeStringInto(member, index, name, span);
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  const std::vector<SyntaxScanner::Span>& long_strings_;
  std::size_t next_long_ = 0;
  RequestLayout* layout_;
  Error mismatch_;
  // The document that may be taken, and where in it the string decoded over itself starts.
  std::string* document_ = nullptr;
  std::size_t in_place_ = RequestLayout::kNone;
  // The member that is to take the document, whose first `size` bytes are its text.
  struct Owner {
    std::size_t index;
    bool name;
    std::size_t size;
  };
  std::optional<Owner> owner_;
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
  std::string document;
  SyntaxScanner scanner;
  SyntaxScanner::Status status = SyntaxScanner::Status::kMore;
  while (status == SyntaxScanner::Status::kMore) {
    const std::size_t size = document.size();
    const std::span<char> room = ReadRoom(document);
    if (room.empty()) return Fail("out of memory");
    Result<std::size_t> got = sys.ReadStdin(room);
    document.resize(size + (got ? *got : 0));
    if (!got) return tl::make_unexpected(got.error());
    status = *got == 0 ? scanner.Finish() : scanner.Scan(document.data(), document.size());
  }
  if (status == SyntaxScanner::Status::kError) return Fail(scanner.error());
  return Decoder(&document, scanner.end(), scanner.long_strings()).DecodeInput();
}

Result<Input> DecodeRequest(std::string_view document, RequestLayout* layout) {
  SyntaxScanner scanner;
  SyntaxScanner::Status status = scanner.Scan(document.data(), document.size());
  if (status == SyntaxScanner::Status::kMore) status = scanner.Finish();
  return Decoded(scanner, status, document, layout);
}

}  // namespace intake
