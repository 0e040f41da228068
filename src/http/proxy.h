// Which requests go through the configured proxy, and through which one. Shared by every HTTP
// transport, so that each OS routes alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

// The proxy an exchange goes through: always plain HTTP, with a CONNECT tunnel for https.
struct ProxyRoute {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 80;
  std::string user;      // percent-decoded; "" for none
  std::string password;  // percent-decoded; "" for none

  // Basic credentials go to the proxy when the URL names a user or a password, as it wrote
  // them: "http://:pw@host" sends ":pw", "http://user@host" sends "user:".
  bool HasCredentials() const { return !user.empty() || !password.empty(); }
};

// Reads HTTPS_PROXY's value: "http://[user[:password]@]host[:port]", the scheme optional.
// Only plain-HTTP proxies are used: any other scheme fails with "unsupported proxy scheme X"
// before anything is sent. The port defaults to 80. Failure texts carry no credentials: a value
// that is no URL at all is "invalid proxy URL in VARIABLE", `variable` being the name it was
// read from (just "invalid proxy URL" without one).
Result<ProxyRoute> ParseProxyUrl(std::string_view url, std::string_view variable);

// True when the exclusion list names the host, so the request goes direct.
// The list is separated by commas or blanks. "*" excludes every host. A name excludes itself
// and every host below it (a leading "." changes nothing: ".example.com" and "example.com" both
// exclude "example.com" and "www.example.com"); names compare without regard to case and a
// trailing "." is ignored. An IP address (as ParseIpAddress reads it: "010.0.0.1" is a name),
// optionally with "/bits", excludes the addresses of the same family in that range; it never
// matches a host name, and a name never matches an address. `host` is the URL's host without
// the brackets of an IPv6 address.
bool ProxyExcluded(std::string_view host, std::string_view no_proxy);

}  // namespace http
