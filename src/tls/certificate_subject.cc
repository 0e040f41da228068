#include "tls/certificate_subject.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/utf8.h"

namespace tls {
namespace {

// The DER tags this reading meets.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kObjectId = 0x06;
constexpr unsigned char kVersion = 0xa0;  // [0] EXPLICIT
constexpr unsigned char kUtf8String = 0x0c;
constexpr unsigned char kPrintableString = 0x13;
constexpr unsigned char kTeletexString = 0x14;
constexpr unsigned char kIa5String = 0x16;
constexpr unsigned char kVisibleString = 0x1a;
constexpr unsigned char kUniversalString = 0x1c;
constexpr unsigned char kBmpString = 0x1e;
constexpr unsigned char kClass = 0xc0;        // the bits of a tag that give its class
constexpr unsigned char kConstructed = 0x20;  // the bit of a tag that says it holds elements

struct Element {
  unsigned char tag = 0;
  std::string_view whole;  // tag, length and contents
  std::string_view contents;
};

// Reads one element off the front of `in`: a one-byte tag and a definite length of at most
// four bytes, all of it inside `in`.
std::optional<Element> Next(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  if ((byte(0) & 0x1f) == 0x1f) return std::nullopt;  // a tag of more than one byte
  std::size_t length = byte(1);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t count = length & 0x7f;
    if (count == 0 || count > 4 || in.size() < 2 + count) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < count; ++i) length = (length << 8) | byte(2 + i);
    header += count;
  }
  if (length > in.size() - header) return std::nullopt;
  Element element{byte(0), in.substr(0, header + length), in.substr(header, length)};
  in.remove_prefix(header + length);
  return element;
}

std::optional<Element> Expect(std::string_view& in, unsigned char tag) {
  std::optional<Element> element = Next(in);
  if (!element || element->tag != tag) return std::nullopt;
  return element;
}

// An object identifier's contents in dotted form.
std::optional<std::string> DottedOid(std::string_view contents) {
  if (contents.empty()) return std::nullopt;
  std::vector<std::uint64_t> arcs;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const auto c = static_cast<unsigned char>(contents[i]);
    if (value > (UINT64_MAX >> 7)) return std::nullopt;
    value = (value << 7) | (c & 0x7f);
    if (c & 0x80) {
      if (i + 1 == contents.size()) return std::nullopt;
      continue;
    }
    if (arcs.empty()) {
      const std::uint64_t first = value < 40 ? 0 : value < 80 ? 1 : 2;
      arcs.push_back(first);
      arcs.push_back(value - first * 40);
    } else {
      arcs.push_back(value);
    }
    value = 0;
  }
  std::string text;
  for (std::uint64_t arc : arcs) {
    if (!text.empty()) text += '.';
    text += std::to_string(arc);
  }
  return text;
}

std::string_view ShortName(std::string_view oid) {
  struct Known {
    std::string_view oid;
    std::string_view name;
  };
  static constexpr Known kKnown[] = {
      {"2.5.4.3", "CN"},
      {"2.5.4.6", "C"},
      {"2.5.4.7", "L"},
      {"2.5.4.8", "ST"},
      {"2.5.4.9", "STREET"},
      {"2.5.4.10", "O"},
      {"2.5.4.11", "OU"},
      {"0.9.2342.19200300.100.1.1", "UID"},
      {"0.9.2342.19200300.100.1.25", "DC"},
      {"1.2.840.113549.1.9.1", "emailAddress"},
  };
  for (const Known& known : kKnown) {
    if (known.oid == oid) return known.name;
  }
  return {};
}

// "#" and the bytes in hexadecimal.
std::string Hex(std::string_view bytes) {
  std::string text = "#";
  AppendHexLower(text,
                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return text;
}

// A string value's characters as UTF-8; nullopt when the value is not a string, or not one
// of its kind.
std::optional<std::string> StringValue(const Element& value) {
  std::string_view in = value.contents;
  std::string text;
  switch (value.tag) {
    case kUtf8String:
    case kPrintableString:
    case kIa5String:
      for (const char* p = in.data(); p < in.data() + in.size();) {
        const std::size_t length = utf8::SequenceLength(p, in.data() + in.size());
        if (length == 0) return std::nullopt;
        p += length;
      }
      return std::string(in);
    case kTeletexString:  // read as Latin-1, as certificates in the wild use it
      for (char c : in) utf8::Append(text, static_cast<unsigned char>(c));
      return text;
    case kBmpString:
    case kUniversalString: {
      const std::size_t width = value.tag == kBmpString ? 2 : 4;
      if (in.size() % width != 0) return std::nullopt;
      for (std::size_t i = 0; i < in.size(); i += width) {
        char32_t scalar = 0;
        for (std::size_t j = 0; j < width; ++j) {
          scalar = (scalar << 8) | static_cast<unsigned char>(in[i + j]);
        }
        if (scalar > 0x10ffff || (scalar >= 0xd800 && scalar <= 0xdfff)) return std::nullopt;
        utf8::Append(text, scalar);
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

// A value as RFC 4514 writes it: the characters it gives a meaning to after a backslash, a
// leading "#" or blank and a trailing blank too, control bytes as "\XX".
std::string Escaped(std::string_view value) {
  std::string text;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    const bool edge_blank = c == ' ' && (i == 0 || i + 1 == value.size());
    if (c < 0x20 || c == 0x7f) {
      text += '\\';
      text += HexDigitUpper(c >> 4);
      text += HexDigitUpper(c & 0x0f);
      continue;
    }
    if (edge_blank || (c == '#' && i == 0) || c == '"' || c == '+' || c == ',' || c == ';' ||
        c == '<' || c == '>' || c == '\\') {
      text += '\\';
    }
    text += static_cast<char>(c);
  }
  return text;
}

// One attribute, "CN=value".
std::optional<std::string> Attribute(const Element& pair) {
  std::string_view in = pair.contents;
  std::optional<Element> type = Expect(in, kObjectId);
  std::optional<Element> value = Next(in);
  if (!type || !value || !in.empty()) return std::nullopt;
  std::optional<std::string> oid = DottedOid(type->contents);
  if (!oid) return std::nullopt;
  const std::string_view name = ShortName(*oid);
  std::optional<std::string> text = name.empty() ? std::nullopt : StringValue(*value);
  if (!text) return (name.empty() ? *oid : std::string(name)) + "=" + Hex(value->whole);
  return std::string(name) + "=" + Escaped(*text);
}

// The types whose values names are compared by as characters.
bool IsStringType(unsigned char tag) {
  return tag == kUtf8String || tag == kPrintableString || tag == kTeletexString ||
         tag == kIa5String || tag == kVisibleString || tag == kBmpString || tag == kUniversalString;
}

// A string value's characters in UTF-8 as the comparison of names reads them: the one-byte
// types byte by byte as Latin-1; nullopt for a value that is not what its type says.
std::optional<std::string> ComparedCharacters(const Element& value) {
  switch (value.tag) {
    case kUtf8String:
      for (const char *p = value.contents.data(), *end = p + value.contents.size(); p < end;) {
        const std::size_t length = utf8::SequenceLength(p, end);
        if (length == 0) return std::nullopt;
        p += length;
      }
      return std::string(value.contents);
    case kPrintableString:
    case kTeletexString:
    case kIa5String:
    case kVisibleString: {
      std::string text;
      for (char c : value.contents) utf8::Append(text, static_cast<unsigned char>(c));
      return text;
    }
    case kBmpString:
    case kUniversalString:
      return StringValue(value);
    default:
      return std::nullopt;
  }
}

bool IsComparedSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Without white space at either end, each inner run of it one space, ASCII letters in lower
// case; bytes beyond ASCII as they are.
std::string Folded(std::string_view text) {
  while (!text.empty() && IsComparedSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsComparedSpace(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsComparedSpace(c)) {
      if (!IsComparedSpace(text[i - 1])) out += ' ';  // never at the start: it was trimmed
    } else {
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// How deep the pieces of a constructed string may nest, as the comparison of names reads them.
constexpr int kMaxPieceNesting = 5;

// Appends the contents of the pieces in `contents`, those of a constructed string, to `out`:
// each piece of the universal class, primitive or itself in pieces. false when they are not.
bool AppendPieces(std::string_view contents, int depth, std::string& out) {
  while (!contents.empty()) {
    std::optional<Element> piece = Next(contents);
    if (!piece || (piece->tag & kClass) != 0) return false;
    if ((piece->tag & kConstructed) == 0) {
      out.append(piece->contents);
    } else if (depth == kMaxPieceNesting || !AppendPieces(piece->contents, depth + 1, out)) {
      return false;
    }
  }
  return true;
}

// A BIT STRING's contents as decoded: the count of unused bits, then the bits with the unused
// ones cleared; a string without bits as one with none unused. nullopt for no count or a count
// beyond seven.
std::optional<std::string> DecodedBits(std::string_view contents) {
  if (contents.empty()) return std::nullopt;
  const auto unused = static_cast<unsigned char>(contents.front());
  if (unused > 7) return std::nullopt;
  if (contents.size() == 1) return std::string(1, '\0');
  std::string bits(contents);
  bits.back() = static_cast<char>(static_cast<unsigned char>(bits.back()) & (0xff << unused));
  return bits;
}

// Appends `bytes` after their length, so that no two sequences of parts run together alike.
void AppendPart(std::string& key, std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (int shift = 24; shift >= 0; shift -= 8) key += static_cast<char>((size >> shift) & 0xff);
  key.append(bytes);
}

// One attribute's part of the key: its type, and its value's tag and folded characters (a
// string) or its contents as decoded (anything else). A universal value in pieces, other than
// a SEQUENCE or SET, is read as the primitive value of its pieces' contents run together.
std::optional<std::string> AttributeKey(const Element& pair) {
  std::string_view in = pair.contents;
  std::optional<Element> type = Expect(in, kObjectId);
  std::optional<Element> value = Next(in);
  if (!type || !value || !in.empty()) return std::nullopt;
  std::string joined;
  if ((value->tag & (kClass | kConstructed)) == kConstructed && value->tag != kSequence &&
      value->tag != kSet) {
    if (!AppendPieces(value->contents, 0, joined)) return std::nullopt;
    value->tag &= static_cast<unsigned char>(~kConstructed);
    value->contents = joined;
  }
  std::string key;
  AppendPart(key, type->contents);
  if (IsStringType(value->tag)) {
    std::optional<std::string> characters = ComparedCharacters(*value);
    if (!characters) return std::nullopt;
    key += static_cast<char>(kUtf8String);
    AppendPart(key, Folded(*characters));
  } else if (value->tag == kBitString) {
    std::optional<std::string> bits = DecodedBits(value->contents);
    if (!bits) return std::nullopt;
    key += static_cast<char>(kBitString);
    AppendPart(key, *bits);
  } else {
    key += static_cast<char>(value->tag);
    AppendPart(key, value->contents);
  }
  return key;
}

}  // namespace

std::optional<std::string> SubjectNameKey(std::string_view name_der) {
  std::optional<Element> name = Expect(name_der, kSequence);
  if (!name || !name_der.empty()) return std::nullopt;
  std::string key;
  std::string_view names = name->contents;
  while (!names.empty()) {
    std::optional<Element> set = Expect(names, kSet);
    if (!set || set->contents.empty()) return std::nullopt;
    std::vector<std::string> attributes;
    for (std::string_view pairs = set->contents; !pairs.empty();) {
      std::optional<Element> pair = Expect(pairs, kSequence);
      if (!pair) return std::nullopt;
      std::optional<std::string> attribute = AttributeKey(*pair);
      if (!attribute) return std::nullopt;
      attributes.push_back(std::move(*attribute));
    }
    std::sort(attributes.begin(), attributes.end());
    std::string relative_name;
    for (const std::string& attribute : attributes) AppendPart(relative_name, attribute);
    AppendPart(key, relative_name);
  }
  return key;
}

std::optional<std::string> CertificateSubject(std::string_view der) {
  std::optional<Element> certificate = Expect(der, kSequence);
  if (!certificate) return std::nullopt;
  std::string_view in = certificate->contents;
  std::optional<Element> tbs = Expect(in, kSequence);
  if (!tbs) return std::nullopt;
  in = tbs->contents;
  std::string_view rest = in;
  if (std::optional<Element> first = Next(rest); first && first->tag == kVersion) in = rest;
  // The serial number, the signature's algorithm, the issuer and the validity come first.
  if (!Expect(in, kInteger) || !Expect(in, kSequence) || !Expect(in, kSequence) ||
      !Expect(in, kSequence)) {
    return std::nullopt;
  }
  std::optional<Element> subject = Expect(in, kSequence);
  if (!subject) return std::nullopt;

  std::vector<std::string> parts;  // one per relative name, in the certificate's order
  std::string_view names = subject->contents;
  while (!names.empty()) {
    std::optional<Element> set = Expect(names, kSet);
    if (!set || set->contents.empty()) return std::nullopt;
    std::string part;
    std::string_view pairs = set->contents;
    while (!pairs.empty()) {
      std::optional<Element> pair = Expect(pairs, kSequence);
      if (!pair) return std::nullopt;
      std::optional<std::string> attribute = Attribute(*pair);
      if (!attribute) return std::nullopt;
      if (!part.empty()) part += '+';
      part += *attribute;
    }
    parts.push_back(std::move(part));
  }
  std::string text;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    if (!text.empty()) text += ',';
    text += *it;
  }
  return text;
}

}  // namespace tls
