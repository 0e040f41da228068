#include "common/ip_address.h"

#include <algorithm>
#include <span>

#include "common/hex.h"

namespace {

// A decimal part of a dotted quad: one to three digits, no leading zero, at most 255.
std::optional<std::uint8_t> ParseQuadPart(std::string_view part) {
  if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  unsigned value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

bool ParseQuad(std::string_view text, std::span<std::uint8_t, 4> out) {
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 3) == (dot == std::string_view::npos)) return false;
    const std::optional<std::uint8_t> part = ParseQuadPart(text.substr(0, dot));
    if (!part) return false;
    out[i] = *part;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Reads ":"-separated groups ("" holds none) onto the front of `out`, two bytes a group; with
// `quad_tail` the last group may be a dotted quad, four bytes. The number of bytes written, or
// nullopt when a group is malformed or `out` is too small.
std::optional<std::size_t> ParseGroups(std::string_view text, bool quad_tail,
                                       std::span<std::uint8_t, 16> out) {
  std::size_t size = 0;
  if (text.empty()) return size;
  for (;;) {
    const std::size_t colon = text.find(':');
    const bool last = colon == std::string_view::npos;
    const std::string_view group = text.substr(0, colon);
    if (last && quad_tail && group.find('.') != std::string_view::npos) {
      if (size + 4 > out.size() || !ParseQuad(group, out.subspan(size).first<4>())) {
        return std::nullopt;
      }
      return size + 4;
    }
    if (group.empty() || group.size() > 4 || size + 2 > out.size()) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      const int digit = HexDigitValue(c);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
    }
    out[size++] = static_cast<std::uint8_t>(value >> 8);
    out[size++] = static_cast<std::uint8_t>(value);
    if (last) return size;
    text.remove_prefix(colon + 1);
  }
}

bool ParseIpv6(std::string_view text, std::span<std::uint8_t, 16> out) {
  const std::size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    const std::optional<std::size_t> size = ParseGroups(text, true, out);
    return size == out.size();
  }
  // The groups before the gap go to the front, those after it to the back, zeros between. A
  // second "::" leaves an empty group after the gap, which is refused.
  std::array<std::uint8_t, 16> tail{};
  const std::optional<std::size_t> head_size = ParseGroups(text.substr(0, gap), false, out);
  const std::optional<std::size_t> tail_size = ParseGroups(text.substr(gap + 2), true, tail);
  if (!head_size || !tail_size || *head_size + *tail_size > out.size() - 2) return false;
  std::copy_n(tail.begin(), *tail_size, out.end() - static_cast<std::ptrdiff_t>(*tail_size));
  return true;
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  IpAddress address;
  if (text.find(':') != std::string_view::npos) {
    address.family = IpFamily::kV6;
    if (!ParseIpv6(text, address.bytes)) return std::nullopt;
  } else {
    address.family = IpFamily::kV4;
    if (!ParseQuad(text, std::span(address.bytes).first<4>())) return std::nullopt;
  }
  return address;
}

bool IsIpLiteral(std::string_view text) { return ParseIpAddress(text).has_value(); }
