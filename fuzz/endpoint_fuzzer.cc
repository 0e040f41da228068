// Feeds arbitrary regions and endpoint overrides through the endpoint rules and the host check.
// Input: one byte of flags (1 FIPS, 2 dual-stack, 4 an override follows), then the region, then,
// after a NUL byte, the override.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/url.h"
#include "dispatch/endpoint.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t flags = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');

  dispatch::ClientConfig config;
  config.UseFips = (flags & 1) != 0;
  config.UseDualStack = (flags & 2) != 0;
  config.Region = std::string(rest.substr(0, nul));
  if ((flags & 4) != 0 && nul != std::string_view::npos) {
    config.EndpointOverride = std::string(rest.substr(nul + 1));
  }

  Result<dispatch::Endpoint> endpoint = dispatch::ResolveEndpoint(config);
  if (!endpoint) {
    const std::string& text = endpoint.error().text;
    if (text.empty() || (!StartsWith(text, "Invalid Configuration: ") &&
                         !StartsWith(text, "Failed to parse uri: ") &&
                         text.find("partition does not support") == std::string::npos)) {
      __builtin_trap();
    }
    return 0;
  }
  const dispatch::Endpoint& e = *endpoint;
  if (e.path.empty() || e.path.front() != '/' || e.path.back() != '/') __builtin_trap();
  if (!config.EndpointOverride && !StartsWith(e.host, "email")) __builtin_trap();

  // The URL sent must read back as the same place.
  std::optional<ParsedUrl> url = ParseUrl(e.Url());
  if (!url || url->host != e.host || url->port != e.port || url->path != e.path) __builtin_trap();

  Result<void> host = dispatch::CheckEndpointHost(e);
  if (host && e.HostHeader().empty()) __builtin_trap();
  if (!host && host.error().text != "invalid endpoint host: " + e.host) __builtin_trap();
  return 0;
}
