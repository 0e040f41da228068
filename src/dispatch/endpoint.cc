#include "dispatch/endpoint.h"

#include <algorithm>

#include "common/ip_address.h"
#include "common/url.h"
#include "dispatch/partitions.h"

namespace dispatch {
namespace {

constexpr std::string_view kEndpointPrefix = "email";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos;) {
    out.append(text, start, at - start).append(to);
    start = at + from.size();
  }
  out.append(text, start);
  text = std::move(out);
}

bool IsHostLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsHostName(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = std::min(host.find('.', start), host.size());
    std::string_view label = host.substr(start, dot - start);
    // A label neither begins nor ends with a hyphen.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !std::all_of(label.begin(), label.end(), IsHostLabelChar)) {
      return false;
    }
    if (dot == host.size()) return true;
    start = dot + 1;
  }
}

Result<Endpoint> FromOverride(const std::string& override_url) {
  std::optional<ParsedUrl> url = ParseUrl(override_url);
  // The override may carry a password; the text that shows it must not.
  if (!url) return Fail("Failed to parse uri: " + WithoutUserInfoOfBadUrl(override_url));
  Endpoint endpoint;
  endpoint.scheme = std::move(url->scheme);
  endpoint.host = std::move(url->host);
  endpoint.port = url->port;
  endpoint.path = NormalizePath(url->path);
  if (endpoint.path.back() != '/') endpoint.path += '/';
  endpoint.query = url->query.value_or("");
  return endpoint;
}

bool NamesFips(const std::string& region) {
  return region.find("fips-") != std::string::npos || region.find("-fips") != std::string::npos;
}

}  // namespace

std::string Endpoint::Url() const {
  std::string url = scheme + "://" + BracketedHost(host);
  if (port) url.append(":").append(std::to_string(*port));
  url += path;
  if (!query.empty()) url.append("?").append(query);
  return url;
}

std::string Endpoint::HostHeader() const {
  std::string value = BracketedHost(host);
  bool default_port =
      port && ((scheme == "http" && *port == 80) || (scheme == "https" && *port == 443));
  if (port && !default_port) value.append(":").append(std::to_string(*port));
  return value;
}

std::string HostRegion(const std::string& region) {
  std::string host_region = region;
  if (NamesFips(region)) {
    ReplaceAll(host_region, "-fips-", "-");
    ReplaceAll(host_region, "fips-", "");
    ReplaceAll(host_region, "-fips", "");
  }
  return host_region;
}

Result<Endpoint> ResolveEndpoint(const ClientConfig& config) {
  const std::string region = HostRegion(config.Region);
  const bool use_fips = config.UseFips || NamesFips(config.Region);

  if (config.EndpointOverride) {
    if (use_fips) return Fail("Invalid Configuration: FIPS and custom endpoint are not supported");
    if (config.UseDualStack) {
      return Fail("Invalid Configuration: Dualstack and custom endpoint are not supported");
    }
    return FromOverride(*config.EndpointOverride);
  }
  if (region.empty()) return Fail("Invalid Configuration: Missing Region");

  const Partition& partition = SelectPartition(region);
  if (use_fips && config.UseDualStack) {
    if (!partition.supports_fips || !partition.supports_dual_stack) {
      return Fail(
          "FIPS and DualStack are enabled, but this partition does not support one or both");
    }
  } else if (use_fips) {
    if (!partition.supports_fips) {
      return Fail("FIPS is enabled but this partition does not support FIPS");
    }
  } else if (config.UseDualStack) {
    if (!partition.supports_dual_stack) {
      return Fail("DualStack is enabled but this partition does not support DualStack");
    }
  }

  Endpoint endpoint;
  endpoint.host =
      std::string(kEndpointPrefix) + (use_fips ? "-fips" : "") + "." + region + "." +
      std::string(config.UseDualStack ? partition.dual_stack_dns_suffix : partition.dns_suffix);
  // The region must stay inside the host: one holding "/", "@", ":" and the like would move
  // the request to another host or path, so anything but a plain host fails here.
  const std::string url = endpoint.scheme + "://" + endpoint.host;
  std::optional<ParsedUrl> parsed = ParseUrl(url);
  if (!parsed || parsed->host != endpoint.host || parsed->port || !parsed->path.empty() ||
      parsed->query) {
    return Fail("Failed to parse uri: " + url);
  }
  return endpoint;
}

Result<void> CheckEndpointHost(const Endpoint& endpoint) {
  const std::string& host = endpoint.host;
  if (!IsIpLiteral(host) && !IsHostName(host)) return Fail("invalid endpoint host: " + host);
  return {};
}

}  // namespace dispatch
