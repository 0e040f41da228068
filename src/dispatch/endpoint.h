// Where the SendEmail call goes: the SES endpoint chosen from the region, the partition and the
// endpoint settings, or the configured override.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "dispatch/config.h"

namespace dispatch {

struct Endpoint {
  std::string scheme = "https";       // lower case
  std::string host;                   // an IPv6 literal without its brackets
  std::optional<std::uint16_t> port;  // as written in an override; nullopt otherwise
  std::string path = "/";             // the request path; always starts and ends with "/"
  std::string query;                  // an override's query, without "?"; usually empty

  // The URL to send to: scheme://host[:port]/path[?query], an IPv6 literal in brackets.
  std::string Url() const;
  // The Host header as an HTTP client sends it: the host (IPv6 literal in brackets), and
  // ":port" unless the port is the scheme's default (80 for http, 443 for https).
  std::string HostHeader() const;
};

// Chooses the endpoint for `config`. Signing is always for "ses" in `config.Region` unchanged,
// whatever the endpoint. The error text is the rule's text alone:
//   "Invalid Configuration: FIPS and custom endpoint are not supported"
//   "Invalid Configuration: Dualstack and custom endpoint are not supported"
//   "Invalid Configuration: Missing Region"
//   "FIPS and DualStack are enabled, but this partition does not support one or both"
//   "FIPS is enabled but this partition does not support FIPS"
//   "DualStack is enabled but this partition does not support DualStack"
//   "Failed to parse uri: <url>"  (an override that is not a URL, or a region that does not fit
//                                  in a host name: then <url> is the URL built from it)
// The caller adds "endpoint rule error, " and "failed to resolve service endpoint, ".
Result<Endpoint> ResolveEndpoint(const ClientConfig& config);

// The region as the endpoint's host name takes it: "fips-us-east-1" and "us-east-1-fips" are
// "us-east-1" in the FIPS form.
std::string HostRegion(const std::string& region);

// Checks that the host is a host name (dot-separated labels of 1 to 63 letters, digits and
// hyphens, at most 253 characters, one final dot allowed), or an IP address as ParseIpAddress
// reads it (an IPv6 address without a zone id). Fails with "invalid endpoint host: <host>".
Result<void> CheckEndpointHost(const Endpoint& endpoint);

}  // namespace dispatch
