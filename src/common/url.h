// URL pieces the wire format needs: parsing an endpoint URL, cleaning a request path, the
// percent-encoding shared by the signer and the form body, and keeping a URL's credentials out
// of texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct ParsedUrl {
  std::string scheme;     // lower-cased
  std::string user_info;  // "user:password" as written, without the "@"; "" when absent
  std::string host;       // as written; an IPv6 literal (the only host with ":") without brackets
  std::optional<std::uint16_t> port;  // nullopt when absent or empty ("host:")
  std::string path;                   // as written, "" when absent
  std::optional<std::string> query;   // the text after "?", without it
};

// Parses an absolute URL with an authority: scheme "://" [userinfo "@"] host [":" port] [path]
// ["?" query] ["#" fragment], each part made only of the characters the URL grammar allows there
// (percent escapes must be complete). Userinfo is checked and kept apart; the fragment is
// checked and dropped. A port above 65535 is refused. nullopt when the text is not such a URL.
// The host's form as a name or an address is not judged here (see CheckEndpointHost).
std::optional<ParsedUrl> ParseUrl(std::string_view text);

// The host as a URL writes it: an IPv6 literal (the only host with ":") in brackets.
std::string BracketedHost(const std::string& host);

// Collapses repeated slashes and removes "." and ".." segments. The result starts with "/" and
// ends with "/" when the input did or when its last segment was a dot segment; "" gives "/".
std::string NormalizePath(std::string_view path);

enum class Escape {
  kPath,           // letters, digits, - _ . ~ and "/" kept; every other byte %XX
  kComponent,      // letters, digits, - _ . ~ kept; every other byte %XX
  kFormComponent,  // as kComponent, but a space becomes "+"
};

// The exact length of `text` once escaped.
std::size_t EscapedSize(std::string_view text, Escape mode);

// Appends `text` escaped (upper-case hexadecimal digits). Grows `out` by exactly
// EscapedSize(text, mode) bytes, so a caller that reserved that much allocates nothing here.
// A byte table does every mode; the form component's whole blocks go sixteen or 32 bytes a step
// where the CPU allows (common/url_escape.h), several times as fast on markup.
void AppendEscaped(std::string& out, std::string_view text, Escape mode);

// Escapes `text` from `from` on into `out`, as AppendEscaped would, as far as whole escapes fit;
// moves `from` past the bytes escaped and returns how many bytes it wrote.
std::size_t EscapeInto(std::string_view text, std::size_t& from, std::span<char> out, Escape mode);

// Undoes percent escapes; an incomplete or malformed escape stays as written.
std::string PercentDecode(std::string_view text);

// The URL without the "user:password@" of its authority; unchanged when it has none.
// Also accepts a proxy written without a scheme ("user:pw@host:3128").
std::string WithoutUserInfo(std::string_view url);

// The same for a text that failed to parse as a URL, whose authority cannot be told for sure:
// everything from where the authority would start up to the last "@" anywhere in the text is
// dropped, so a password holding "/", "?" or "#" (which end a valid authority) goes with it.
std::string WithoutUserInfoOfBadUrl(std::string_view text);

// The URL with the "user:password" of its authority written as "***", for showing a URL whose
// credentials must not show. A text that is no URL (as ParseUrl reads it) has everything from
// where its authority would start up to the last "@" anywhere in it written so. Unchanged when
// there is no "@" to mask up to.
std::string MaskedUserInfo(std::string_view url);

// The text with every form of the URL's credentials ("user:password" as written, the password
// as written and percent-decoded) replaced by "***". Unchanged when the URL has none.
std::string RedactCredentials(std::string text, std::string_view url);
