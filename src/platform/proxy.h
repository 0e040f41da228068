// Which requests go through the configured proxy, and how a URL's credentials are kept out of
// texts. Shared by every HTTP transport, so that each OS routes and words failures alike.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform {

// The proxy an exchange goes through: always plain HTTP, with a CONNECT tunnel for https.
struct ProxyRoute {
  std::string host;  // without the brackets of an IPv6 address
  std::uint16_t port = 80;
  std::string user;      // percent-decoded; "" for none
  std::string password;  // percent-decoded
};

// Reads HTTPS_PROXY's value: "http://[user[:password]@]host[:port]", the scheme optional.
// Only plain-HTTP proxies are used: any other scheme fails with "unsupported proxy scheme X"
// before anything is sent. The port defaults to 80. Failure texts carry no credentials.
tl::expected<ProxyRoute, std::string> ParseProxyUrl(std::string_view url);

// True when the exclusion list names the host, so the request goes direct.
// The list is separated by commas or blanks. "*" excludes every host. A name excludes itself
// and every host below it (a leading "." changes nothing: ".example.com" and "example.com" both
// exclude "example.com" and "www.example.com"); names compare without regard to case and a
// trailing "." is ignored. An IP address, optionally with "/bits", excludes the addresses
// of the same family in that range; it never matches a host name, and a name never matches an
// address. `host` is the URL's host without the brackets of an IPv6 address.
bool ProxyExcluded(std::string_view host, std::string_view no_proxy);

// The URL without the "user:password@" of its authority; unchanged when it has none.
// Also accepts a proxy written without a scheme ("user:pw@host:3128").
std::string WithoutUserInfo(std::string_view url);

// The same for a text that failed to parse as a URL, whose authority cannot be told for sure:
// everything from where the authority would start up to the last "@" anywhere in the text is
// dropped, so a password holding "/", "?" or "#" (which end a valid authority) goes with it.
std::string WithoutUserInfoOfBadUrl(std::string_view text);

// The text with every form of the URL's credentials ("user:password" as written, the password
// as written and percent-decoded) replaced by "***". Unchanged when the URL has none.
std::string RedactCredentials(std::string text, std::string_view url);

}  // namespace platform
