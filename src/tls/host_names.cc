/*
 * Compares a certificate's DNS name with a host as text, either whole or, for a leading wildcard,
 * as one plain label followed by an equal parent.
 */
#include "tls/host_names.h"

#include "common/ascii.h"

namespace tls {
namespace {

// Letters, digits and hyphens: all that a wildcard stands for.
bool IsPlainLabel(std::string_view label) {
  for (char c : label) {
    const char lower = AsciiLower(c);
    if (!((lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return !label.empty();
}

}  // namespace

bool DnsNameMatches(std::string_view pattern, std::string_view host) {
  if (pattern.empty() || host.empty()) return false;
  if (!pattern.starts_with("*.")) {
    return pattern.find('*') == std::string_view::npos && EqualsIgnoringAsciiCase(pattern, host);
  }
  const std::string_view parent = pattern.substr(2);
  const std::size_t first_dot = parent.find('.');
  // The search for a dot comes before back(), which must not be called on the empty parent that
  // "*." leaves. "*.org" stops here too, as "org" has no dot.
  if (parent.find('*') != std::string_view::npos || first_dot == std::string_view::npos ||
      first_dot == 0 || parent.back() == '.') {
    return false;
  }
  const std::size_t label_end = host.find('.');
  return label_end != std::string_view::npos && IsPlainLabel(host.substr(0, label_end)) &&
         EqualsIgnoringAsciiCase(host.substr(label_end + 1), parent);
}

}  // namespace tls
