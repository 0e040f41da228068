// Proxy exclusions and the proxy URL, kept free of OS calls so every transport shares them.
#include "http/proxy.h"

#include <optional>
#include <utility>

#include "common/ascii.h"
#include "common/ip_address.h"
#include "common/url.h"

namespace http {
namespace {

// Three digits at most keep the value under 1000, so it cannot overflow before the check against
// `max`. Signs and blanks are refused; leading zeros are not: "008" is 8.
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

// "10.0.0.0/8", "::1", "[::1]": an address and how many of its leading bits must match.
std::optional<std::pair<IpAddress, int>> ParseIpEntry(std::string_view entry) {
  // -1 stands for no "/bits" at all, which means every bit must match; "/0" is a real prefix that
  // matches the whole family.
  int prefix = -1;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<int> bits = ParseDecimal(entry.substr(slash + 1), 128);
    if (!bits) return std::nullopt;
    prefix = *bits;
    entry = entry.substr(0, slash);
  }
  // Brackets come off after the prefix, so "[fd00::]/8" is read but "[fd00::/8]" is not.
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  std::optional<IpAddress> ip = ParseIpAddress(entry);
  if (!ip || prefix > ip->Bits()) return std::nullopt;
  return std::make_pair(*ip, prefix < 0 ? ip->Bits() : prefix);
}

// `prefix` must not exceed the address's Bits(), which ParseIpEntry ensures. For /12 the last bit
// compared is 11: byte 1, mask 0x10. Bits of `net` beyond the prefix are ignored.
bool InRange(const IpAddress& host, const IpAddress& net, int prefix) {
  if (host.family != net.family) return false;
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
  // An entry of just "." ends up empty here and must not match every host.
  if (entry.empty()) return false;
  if (EqualsIgnoringAsciiCase(host, entry)) return true;
  // The size test comes first so that the index cannot wrap. For "notamazonaws.com" (16) and
  // "amazonaws.com" (13) it looks at index 2, a "t" and not a dot, so the host is not below the
  // entry.
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

bool ProxyExcluded(std::string_view host, std::string_view no_proxy) {
  host = TrimDot(host);
  std::optional<IpAddress> host_ip = ParseIpAddress(host);
  std::size_t pos = 0;
  while (pos < no_proxy.size()) {
    std::size_t end = no_proxy.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = no_proxy.size();
    std::string_view entry = no_proxy.substr(pos, end - pos);
    pos = end + 1;
    // Separators in a row, as in "a, b", give empty entries between them.
    if (entry.empty()) continue;
    if (entry == "*") return true;
    // The host's form decides how every entry but "*" is read, so addresses and names never match
    // each other.
    if (host_ip) {
      std::optional<std::pair<IpAddress, int>> net = ParseIpEntry(entry);
      if (net && InRange(*host_ip, net->first, net->second)) return true;
    } else if (NameExcluded(host, entry)) {
      return true;
    }
  }
  return false;
}

Result<ProxyRoute> ParseProxyUrl(std::string_view url, std::string_view variable) {
  std::string text(url);
  if (text.find("://") == std::string::npos) text.insert(0, "http://");
  std::optional<ParsedUrl> parsed = ParseUrl(text);
  if (!parsed) {
    return Fail(variable.empty() ? std::string("invalid proxy URL")
                                 : "invalid proxy URL in " + std::string(variable));
  }
  if (parsed->scheme != "http") return Fail("unsupported proxy scheme " + parsed->scheme);
  if (parsed->host.empty()) return Fail("no host in proxy URL");
  ProxyRoute route{.host = parsed->host, .port = parsed->port.value_or(80)};
  std::string_view user_info = parsed->user_info;
  std::size_t colon = user_info.find(':');
  // Split before decoding, so an encoded colon stays in its part: "a%3Ab:c" is user "a:b",
  // password "c". Without a colon the whole text is the user.
  route.user = PercentDecode(user_info.substr(0, colon));
  if (colon != std::string_view::npos) route.password = PercentDecode(user_info.substr(colon + 1));
  return route;
}

}  // namespace http
