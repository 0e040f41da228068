// Proxy exclusions and the proxy URL, kept free of OS calls so every transport shares them.
#include "platform/proxy.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/url.h"

namespace platform {
namespace {

struct IpRange {
  int bits = 0;  // 32 for IPv4, 128 for IPv6: the family
  std::array<std::uint8_t, 16> bytes{};
};

std::optional<int> ParseDecimal(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Dotted-quad IPv4, four decimal parts of 0 to 255.
bool ParseIpv4(std::string_view text, std::uint8_t* out) {
  for (int part = 0; part < 4; ++part) {
    std::size_t dot = text.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return false;
    std::optional<int> value = ParseDecimal(text.substr(0, dot), 255);
    if (!value) return false;
    out[part] = static_cast<std::uint8_t>(*value);
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return true;
}

// Colon-separated groups of up to four hex digits; an IPv4 tail counts as two groups.
bool ParseIpv6Groups(std::string_view text, std::vector<std::uint16_t>& groups) {
  if (text.empty()) return true;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = text.find(':', start);
    std::string_view group =
        text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos && group.find('.') != std::string_view::npos) {
      std::uint8_t v4[4];
      if (!ParseIpv4(group, v4)) return false;
      groups.push_back(static_cast<std::uint16_t>(v4[0] << 8 | v4[1]));
      groups.push_back(static_cast<std::uint16_t>(v4[2] << 8 | v4[3]));
      return true;
    }
    if (group.empty() || group.size() > 4) return false;
    std::uint16_t value = 0;
    for (char c : group) {
      int digit = HexDigitValue(c);
      if (digit < 0) return false;
      value = static_cast<std::uint16_t>(value << 4 | digit);
    }
    groups.push_back(value);
    if (colon == std::string_view::npos) return true;
    start = colon + 1;
  }
}

bool ParseIpv6(std::string_view text, std::uint8_t* out) {
  std::size_t gap = text.find("::");
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  if (gap == std::string_view::npos) {
    if (!ParseIpv6Groups(text, head) || head.size() != 8) return false;
  } else {
    if (!ParseIpv6Groups(text.substr(0, gap), head) ||
        !ParseIpv6Groups(text.substr(gap + 2), tail) || head.size() + tail.size() > 7) {
      return false;
    }
  }
  std::array<std::uint16_t, 8> all{};
  for (std::size_t i = 0; i < head.size(); ++i) all[i] = head[i];
  for (std::size_t i = 0; i < tail.size(); ++i) all[8 - tail.size() + i] = tail[i];
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
  }
  return true;
}

std::optional<IpRange> ParseIpAddress(std::string_view text) {
  IpRange ip;
  if (ParseIpv4(text, ip.bytes.data())) {
    ip.bits = 32;
  } else if (ParseIpv6(text, ip.bytes.data())) {
    ip.bits = 128;
  } else {
    return std::nullopt;
  }
  return ip;
}

// "10.0.0.0/8", "::1", "[::1]": an address and how many of its leading bits must match.
std::optional<std::pair<IpRange, int>> ParseIpEntry(std::string_view entry) {
  int prefix = -1;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<int> bits = ParseDecimal(entry.substr(slash + 1), 128);
    if (!bits) return std::nullopt;
    prefix = *bits;
    entry = entry.substr(0, slash);
  }
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  std::optional<IpRange> ip = ParseIpAddress(entry);
  if (!ip || prefix > ip->bits) return std::nullopt;
  return std::make_pair(*ip, prefix < 0 ? ip->bits : prefix);
}

bool InRange(const IpRange& host, const IpRange& net, int prefix) {
  if (host.bits != net.bits) return false;
  for (int bit = 0; bit < prefix; ++bit) {
    int mask = 0x80 >> (bit % 8);
    if ((host.bytes[bit / 8] & mask) != (net.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

std::string_view TrimDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

bool NameExcluded(std::string_view host, std::string_view entry) {
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  entry = TrimDot(entry);
  if (entry.empty()) return false;
  if (EqualsIgnoringAsciiCase(host, entry)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool ProxyExcluded(std::string_view host, std::string_view no_proxy) {
  host = TrimDot(host);
  std::optional<IpRange> host_ip = ParseIpAddress(host);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (host_ip) {
      std::optional<std::pair<IpRange, int>> net = ParseIpEntry(entry);
      if (net && InRange(*host_ip, net->first, net->second)) return true;
    } else if (NameExcluded(host, entry)) {
      return true;
    }
  }
  return false;
}

tl::expected<ProxyRoute, std::string> ParseProxyUrl(std::string_view url) {
  std::string text(url);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  std::optional<ParsedUrl> parsed = ParseUrl(text);
  if (!parsed) return tl::make_unexpected(std::string("invalid proxy URL"));
  if (parsed->scheme != "http") {
    return tl::make_unexpected("unsupported proxy scheme " + parsed->scheme);
  }
  if (parsed->host.empty()) return tl::make_unexpected(std::string("no host in proxy URL"));
  ProxyRoute route{.host = parsed->host, .port = parsed->port.value_or(80)};
  std::string_view user_info = parsed->user_info;
  std::size_t colon = user_info.find(':');
  route.user = PercentDecode(user_info.substr(0, colon));
  if (colon != std::string_view::npos) route.password = PercentDecode(user_info.substr(colon + 1));
  return route;
}

}  // namespace platform
