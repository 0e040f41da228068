#include "common/url.h"

#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/url_escape.h"

namespace {

// Character classes of the URL grammar, one bit each.
enum : std::uint8_t {
  kUnreserved = 1,  // letters, digits, - . _ ~
  kSubDelim = 2,    // ! $ & ' ( ) * + , ; =
  kSchemeChar = 4,  // letters, digits, + - .
};

constexpr std::array<std::uint8_t, 256> MakeClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    std::uint8_t bits = 0;
    if (letter || digit || c == '-' || c == '.' || c == '_' || c == '~') bits |= kUnreserved;
    // The string_view leaves out the literal's terminator, so a NUL byte gets no class.
    if (std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos) {
      bits |= kSubDelim;
    }
    if (letter || digit || c == '+' || c == '-' || c == '.') bits |= kSchemeChar;
    classes[static_cast<std::size_t>(c)] = bits;
  }
  return classes;
}

// Must stay constexpr and above the escape tables, whose compile-time construction reads it.
constexpr std::array<std::uint8_t, 256> kClasses = MakeClasses();

// One matching bit is enough, so `bits` may join several classes. The cast keeps bytes above 0x7f
// from becoming negative indexes.
bool Is(char c, std::uint8_t bits) { return (kClasses[static_cast<unsigned char>(c)] & bits) != 0; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True when every byte of `text` is in `bits` or in `extra`, and every "%" starts a complete
// escape.
bool AllOf(std::string_view text, std::uint8_t bits, std::string_view extra) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" at the end is refused, "%41" is accepted and
      // skipped whole. Empty text passes AllOf.
      if (i + 2 >= text.size() || !IsHexDigit(text[i + 1]) || !IsHexDigit(text[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!Is(c, bits) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// The port of a URL's authority, from the digits after its colon; nullopt for anything but
// decimal digits of a number up to 65535.
std::optional<std::uint16_t> ParsePort(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Each byte's escape in one 32-bit word: its text in the bytes a store writes first, padded,
// and its length in the last. One four-byte store of the word writes the text, and the length
// comes from the same register; the bytes after the text count for nothing.
struct EscapeTable {
  std::array<std::uint32_t, 256> entry{};

  static constexpr bool kLittle = std::endian::native == std::endian::little;
  static constexpr int kSizeShift = kLittle ? 24 : 0;

  static constexpr std::uint32_t Make(std::array<char, 3> text, std::uint32_t size) {
    std::uint32_t word = size << kSizeShift;
    for (int i = 0; i < 3; ++i) {
      word |= std::uint32_t{static_cast<unsigned char>(text[static_cast<std::size_t>(i)])}
              << (kLittle ? 8 * i : 24 - 8 * i);
    }
    return word;
  }
  static std::size_t Size(std::uint32_t entry) { return (entry >> kSizeShift) & 0xff; }
  static void Store(char* out, std::uint32_t entry) { std::memcpy(out, &entry, 4); }
};

constexpr EscapeTable MakeEscapeTable(Escape mode) {
  EscapeTable table;
  for (int c = 0; c < 256; ++c) {
    auto& entry = table.entry[static_cast<std::size_t>(c)];
    bool keep = (kClasses[static_cast<std::size_t>(c)] & kUnreserved) != 0 ||
                (mode == Escape::kPath && c == '/');
    if (keep) {
      entry = EscapeTable::Make({static_cast<char>(c), 0, 0}, 1);
    } else if (mode == Escape::kFormComponent && c == ' ') {
      entry = EscapeTable::Make({'+', 0, 0}, 1);
    } else {
      entry = EscapeTable::Make({'%', HexDigitUpper(c >> 4), HexDigitUpper(c)}, 3);
    }
  }
  return table;
}

// In the order of the Escape enumerators, because TableFor uses the enumerator's value as the
// index.
constexpr EscapeTable kEscapeTables[] = {
    MakeEscapeTable(Escape::kPath),
    MakeEscapeTable(Escape::kComponent),
    MakeEscapeTable(Escape::kFormComponent),
};

const EscapeTable& TableFor(Escape mode) { return kEscapeTables[static_cast<int>(mode)]; }

struct UserInfo {
  bool present = false;   // the authority has an "@"
  std::size_t pos = 0;    // where "user:password" starts in the URL
  std::string_view text;  // "user:password" as written, without the "@"
};

// Where the authority starts: after "scheme://", or at the start when there is no scheme (a
// proxy written as "user:pw@host:3128").
std::size_t AuthorityStart(std::string_view url) {
  std::size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos && url.find_first_of("/?#@") > scheme_end) {
    return scheme_end + 3;
  }
  return 0;
}

// The result's text is a view into `url` and must not outlive it. The last "@" of the authority
// ends the userinfo, and an "@" in the path, query or fragment is not looked at.
UserInfo FindUserInfo(std::string_view url) {
  std::size_t start = AuthorityStart(url);
  std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  return UserInfo{true, start, authority.substr(0, at)};
}

void ReplaceAll(std::string& text, std::string_view secret) {
  // An empty secret would match at every position and the loop would never end.
  if (secret.empty()) return;
  constexpr std::string_view kMask = "***";
  for (std::size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + kMask.size())) {
    text.replace(pos, secret.size(), kMask);
  }
}

}  // namespace

std::optional<ParsedUrl> ParseUrl(std::string_view text) {
  ParsedUrl url;

  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !IsLetter(text[0])) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!Is(c, kSchemeChar)) return std::nullopt;
    url.scheme += AsciiLower(c);
  }
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;
  rest.remove_prefix(2);

  // The fragment is checked and dropped: it never goes on the wire.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!AllOf(rest.substr(hash + 1), kUnreserved | kSubDelim, ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (!AllOf(query, kUnreserved | kSubDelim, ":@/?")) return std::nullopt;
    url.query = std::string(query);
    rest = rest.substr(0, question);
  }
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    if (!AllOf(path, kUnreserved | kSubDelim, ":@/")) return std::nullopt;
    url.path = std::string(path);
  }

  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (!AllOf(authority.substr(0, at), kUnreserved | kSubDelim, ":")) return std::nullopt;
    url.user_info = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }

  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view literal = authority.substr(1, close - 1);
    if (literal.find(':') == std::string_view::npos || !AllOf(literal, kUnreserved, ":")) {
      return std::nullopt;
    }
    url.host = std::string(literal);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    std::size_t port_colon = authority.find(':');
    std::string_view host = authority.substr(0, port_colon);
    if (!AllOf(host, kUnreserved | kSubDelim, "")) return std::nullopt;
    url.host = std::string(host);
    if (port_colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(port_colon + 1);
    }
  }
  // "host:" with no digits has no port of its own.
  if (has_port && !port_text.empty()) {
    url.port = ParsePort(port_text);
    if (!url.port) return std::nullopt;
  }
  return url;
}

std::string BracketedHost(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::string NormalizePath(std::string_view path) {
  // Views into `path`; nothing is copied until the result is built.
  std::vector<std::string_view> segments;
  bool trailing_slash = false;
  std::size_t start = 0;
  // The "<=" gives one more round after a final slash, with an empty last segment that records it:
  // "/a/" has size 3 and its last round starts at 3.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    bool last = end == path.size();
    if (segment == "..") {
      // A ".." with nothing left to remove is dropped, so the result cannot climb above the root.
      if (!segments.empty()) segments.pop_back();
      // "/a/b/.." leaves only "a" and ends here as the last segment, so the result is "/a/".
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else if (!segment.empty()) {
      segments.push_back(segment);
      trailing_slash = false;
    } else if (last) {
      trailing_slash = true;
    }
    start = end + 1;
  }
  std::string out = "/";
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out += '/';
    out.append(segments[i]);
  }
  // Without the second test the root alone would come out as "//".
  if (trailing_slash && !segments.empty()) out += '/';
  return out;
}

namespace {

// Escapes text[from, end) into `out`, which has room for three bytes per byte of it and one
// more; returns where the output ends. Reads the text eight bytes at a time, which keeps the one
// chain of dependent steps, the output position, short.
char* EscapeRun(const EscapeTable& table, const unsigned char* p, const unsigned char* end,
                char* out) {
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    for (int k = 0; k < 8; ++k) {
      const std::uint32_t entry = table.entry[(word >> (8 * k)) & 0xff];
      EscapeTable::Store(out, entry);
      out += EscapeTable::Size(entry);
    }
  }
  for (; p < end; ++p) {
    const std::uint32_t entry = table.entry[*p];
    EscapeTable::Store(out, entry);
    out += EscapeTable::Size(entry);
  }
  return out;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

const url_escape::WideForm& WideForm() {
  static const url_escape::WideForm wide = [] {
    const std::vector<url_escape::WideForm> forms = url_escape::WideFormsForCpu();
    return forms.empty() ? url_escape::WideForm{} : forms.front();
  }();
  return wide;
}

// Room for the escape of `n` bytes, whatever they hold, by either way.
constexpr std::size_t RoomFor(std::size_t n) { return 3 * n + url_escape::kSlack; }

// Escapes text[p, end) into `out`, which has RoomFor(end - p) bytes; returns where the output
// ends. The form component's whole blocks go the wide way where the CPU has one.
char* EscapeAll(Escape mode, const unsigned char* p, const unsigned char* end, char* out) {
  if (mode == Escape::kFormComponent && WideForm().run != nullptr) {
    const std::size_t blocks = static_cast<std::size_t>(end - p) / url_escape::kBlock;
    out = WideForm().run(p, blocks, out);
    p += blocks * url_escape::kBlock;
  }
  return EscapeRun(TableFor(mode), p, end, out);
}

}  // namespace

char* url_escape::TableRun(Escape mode, const unsigned char* p, const unsigned char* end,
                           char* out) {
  return EscapeRun(TableFor(mode), p, end, out);
}

std::size_t EscapedSize(std::string_view text, Escape mode) {
  const EscapeTable& table = TableFor(mode);
  std::size_t size = 0;
  if (mode == Escape::kFormComponent && WideForm().size != nullptr) {
    const std::size_t blocks = text.size() / url_escape::kBlock;
    size = WideForm().size(Bytes(text), blocks);
    text.remove_prefix(blocks * url_escape::kBlock);
  }
  for (unsigned char c : text) size += EscapeTable::Size(table.entry[c]);
  return size;
}

void AppendEscaped(std::string& out, std::string_view text, Escape mode) {
  // Escaping goes through a small buffer that stays in the cache, so the output is written in
  // one pass: a large body's fresh pages are touched once, by the copy.
  constexpr std::size_t kBlock = 4096;
  char buffer[RoomFor(kBlock)];
  while (!text.empty()) {
    const std::string_view block = text.substr(0, kBlock);
    const char* end = EscapeAll(mode, Bytes(block), Bytes(block) + block.size(), buffer);
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    text.remove_prefix(block.size());
  }
}

std::size_t EscapeInto(std::string_view text, std::size_t& from, std::span<char> out, Escape mode) {
  const EscapeTable& table = TableFor(mode);
  const unsigned char* p = Bytes(text) + from;
  const unsigned char* const end = Bytes(text) + text.size();
  char* o = out.data();
  char* const out_end = o + out.size();
  // Runs that fit whatever they hold.
  while (p < end) {
    const auto room = static_cast<std::size_t>(out_end - o);
    if (room < RoomFor(8)) break;
    const auto run = std::min(static_cast<std::size_t>(end - p), (room - url_escape::kSlack) / 3);
    o = EscapeAll(mode, p, p + run, o);
    p += run;
  }
  // The last few, each only when its escape fits whole.
  while (p < end) {
    const std::uint32_t entry = table.entry[*p];
    const std::size_t size = EscapeTable::Size(entry);
    if (size > static_cast<std::size_t>(out_end - o)) break;
    char text[4];
    EscapeTable::Store(text, entry);
    std::memcpy(o, text, size);
    o += size;
    ++p;
  }
  from = static_cast<std::size_t>(p - Bytes(text));
  return static_cast<std::size_t>(o - out.data());
}

// Decodes once, so "%2541" gives "%41" and not "A". A "+" stays a "+", so this does not undo the
// space of kFormComponent.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigitValue(text[i + 1]) >= 0 &&
        HexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string WithoutUserInfo(std::string_view url) {
  UserInfo found = FindUserInfo(url);
  if (!found.present) return std::string(url);
  std::string out(url.substr(0, found.pos));
  out.append(url.substr(found.pos + found.text.size() + 1));
  return out;
}

std::string WithoutUserInfoOfBadUrl(std::string_view text) {
  std::size_t at = text.rfind('@');
  std::size_t start = AuthorityStart(text);
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::string out(text.substr(0, start));
  out.append(text.substr(at + 1));
  return out;
}

std::string MaskedUserInfo(std::string_view url) {
  std::size_t start = AuthorityStart(url);
  std::size_t at = std::string_view::npos;
  if (ParseUrl(url)) {
    UserInfo found = FindUserInfo(url);
    if (found.present) at = found.pos + found.text.size();
  } else if (std::size_t last = url.rfind('@'); last != std::string_view::npos && last >= start) {
    at = last;
  }
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out.append("***").append(url.substr(at));
  return out;
}

std::string RedactCredentials(std::string text, std::string_view url) {
  UserInfo found = FindUserInfo(url);
  if (found.text.empty()) return text;
  std::string_view password;
  // The first colon ends the user name, so in "u:a:b" the password is "a:b". Without a colon the
  // password stays empty and ReplaceAll skips it.
  if (std::size_t colon = found.text.find(':'); colon != std::string_view::npos) {
    password = found.text.substr(colon + 1);
  }
  // Longest forms first, so a shorter one never leaves part of a longer one behind.
  ReplaceAll(text, found.text);
  ReplaceAll(text, PercentDecode(found.text));
  ReplaceAll(text, password);
  ReplaceAll(text, PercentDecode(password));
  return text;
}
