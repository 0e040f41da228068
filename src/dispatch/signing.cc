/*
 * Turns one request and its signing time into an Authorization value through a chain of functions
 * that keep no state between calls. Authorization runs them in order: the canonical request is
 * hashed into the string to sign, a key derived from the secret signs that string, and the result
 * is set beside the scope and the signed header names. The time, region and service enter both the
 * scope and the key derivation, so a caller that runs the stages one by one must pass the same
 * values to each.
 */
#include "dispatch/signing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/url.h"
#include "platform/crypto.h"

namespace dispatch {
namespace {

// Opens both the string to sign and the header value, which must name the same algorithm.
constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Keeps the last two decimal digits, zero-padded: 7 gives "07", 123 gives "23".
std::string TwoDigits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

// "yyyymmdd", the date part of X-Amz-Date and of the scope.
std::string FormatScopeDate(SigningTime time) {
  // floor, not a cast, so that a time before 1970 falls on the day it belongs to and not the one
  // after.
  const auto days = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date{days};
  const int year = static_cast<int>(date.year());
  std::string text = std::to_string(year);
  // Keeps the year four digits wide, 987 becoming "0987", so that month and day stay at fixed
  // positions.
  if (year >= 0 && year < 1000) text.insert(0, 4 - text.size(), '0');
  return text + TwoDigits(static_cast<unsigned>(date.month())) +
         TwoDigits(static_cast<unsigned>(date.day()));
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Trims blanks at both ends and turns every inner run of blanks into one space.
std::string CanonicalHeaderValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  bool pending_space = false;
  for (char c : value) {
    if (IsBlank(c)) {
      // Nothing is owed while the output is empty, which drops leading blanks. A space owed at the
      // end is never written, which drops trailing ones: "  a \t b " gives "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

std::string Escaped(std::string_view text, Escape mode) {
  std::string out;
  AppendEscaped(out, text, mode);
  return out;
}

// Decoding before escaping gives one spelling to a byte whether it came escaped or plain.
std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  // The bound includes size() so that the last pair, which no "&" follows, is handled like the
  // others; its end is size(), and start then moves one past it and ends the loop. An empty query
  // makes one pass and adds nothing.
  while (start <= query.size()) {
    std::size_t end = std::min(query.find('&', start), query.size());
    std::string_view pair = query.substr(start, end - start);
    if (!pair.empty()) {
      // Only the first "=" splits, so "a=b=c" has the value "b=c". A key without "=" gets an empty
      // value and is still written as "c=".
      std::size_t equals = std::min(pair.find('='), pair.size());
      std::string_view value = equals < pair.size() ? pair.substr(equals + 1) : std::string_view();
      pairs.emplace_back(Escaped(PercentDecode(pair.substr(0, equals)), Escape::kComponent),
                         Escaped(PercentDecode(value), Escape::kComponent));
    }
    start = end + 1;
  }
  // Sorts the escaped text, by key and then by value, because escaping can change how two strings
  // compare. Repeated pairs are kept.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    out += value;
  }
  return out;
}

}  // namespace

std::string FormatAmzDate(SigningTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Both sides are floored, so the difference lies from zero up to just under 24 hours, before
  // 1970 too.
  const std::chrono::hh_mm_ss clock{seconds - std::chrono::floor<std::chrono::days>(seconds)};
  return FormatScopeDate(time) + "T" + TwoDigits(static_cast<unsigned>(clock.hours().count())) +
         TwoDigits(static_cast<unsigned>(clock.minutes().count())) +
         TwoDigits(static_cast<unsigned>(clock.seconds().count())) + "Z";
}

std::string PayloadHash(std::string_view body) { return HexLower(platform::Sha256(body)); }

CanonicalRequest BuildCanonicalRequest(std::string_view method, std::string_view path,
                                       std::string_view query,
                                       std::span<const http::HttpHeader> headers,
                                       std::string_view payload_hash, bool normalize_path) {
  std::vector<std::pair<std::string, std::string>> lowered;  // name, canonical value
  lowered.reserve(headers.size());
  for (const http::HttpHeader& header : headers) {
    std::string name(header.name);
    std::transform(name.begin(), name.end(), name.begin(), AsciiLower);
    lowered.emplace_back(std::move(name), CanonicalHeaderValue(header.value));
  }
  // Stable, so that values of one name keep the order they were given in.
  std::stable_sort(lowered.begin(), lowered.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  CanonicalRequest request;
  std::string& text = request.text;
  text.append(method).append("\n");
  // An empty path becomes "/" without normalization. A "%" already in the path is escaped again:
  // "/my%20base/" gives "/my%2520base/".
  text += Escaped(path.empty() ? "/" : (normalize_path ? NormalizePath(path) : std::string(path)),
                  Escape::kPath);
  text += "\n";
  text += CanonicalQuery(query);
  text += "\n";
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    const auto& [name, value] = lowered[i];
    // Sorting has put equal names next to each other, so comparing with the previous entry is
    // enough.
    if (i > 0 && name == lowered[i - 1].first) {
      // The last character is the newline after the previous value: "a:1\n" becomes "a:1," and
      // then "a:1,2\n". The name is not added to signed_headers again.
      text.back() = ',';  // continues the line of the same name
    } else {
      text.append(name).append(":");
      if (!request.signed_headers.empty()) request.signed_headers += ";";
      request.signed_headers += name;
    }
    text.append(value).append("\n");
  }
  text += "\n";
  text += request.signed_headers;
  text += "\n";
  // No newline follows the hash; one more byte here would change the signature.
  text.append(payload_hash);
  return request;
}

std::string CredentialScope(SigningTime time, std::string_view region, std::string_view service) {
  std::string scope = FormatScopeDate(time);
  scope.append("/").append(region).append("/").append(service).append("/aws4_request");
  return scope;
}

std::string BuildStringToSign(SigningTime time, std::string_view scope,
                              std::string_view canonical_request) {
  std::string text(kAlgorithm);
  text.append("\n").append(FormatAmzDate(time)).append("\n").append(scope).append("\n");
  // Only the hash goes in, so the string to sign stays four lines long however large the request
  // is.
  text += HexLower(platform::Sha256(canonical_request));
  return text;
}

std::string ComputeSignature(std::string_view secret_key, SigningTime time, std::string_view region,
                             std::string_view service, std::string_view string_to_sign) {
  // The next HMAC is keyed with the raw digest bytes, not their hexadecimal form. The size is
  // passed because a digest may contain zero bytes.
  auto as_text = [](const platform::Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
  };
  const std::string secret = "AWS4" + std::string(secret_key);
  // Each result keys the next step, so the order of date, region, service and terminator matters,
  // and the final key fits just one day, region and service.
  const std::string date_key = as_text(platform::HmacSha256(secret, FormatScopeDate(time)));
  const std::string region_key = as_text(platform::HmacSha256(date_key, region));
  const std::string service_key = as_text(platform::HmacSha256(region_key, service));
  const std::string signing_key = as_text(platform::HmacSha256(service_key, "aws4_request"));
  return HexLower(platform::HmacSha256(signing_key, string_to_sign));
}

std::string BuildAuthorization(std::string_view access_key, std::string_view scope,
                               std::string_view signed_headers, std::string_view signature) {
  std::string value(kAlgorithm);
  value.append(" Credential=").append(access_key).append("/").append(scope);
  value.append(", SignedHeaders=").append(signed_headers);
  value.append(", Signature=").append(signature);
  return value;
}

std::string Authorization(const SigningInput& input) {
  const CanonicalRequest canonical =
      BuildCanonicalRequest(input.method, input.path, input.query, input.headers,
                            input.payload_hash, input.normalize_path);
  // The same scope string goes into the string to sign and the Credential field, so the two cannot
  // differ.
  const std::string scope = CredentialScope(input.time, input.region, input.service);
  const std::string string_to_sign = BuildStringToSign(input.time, scope, canonical.text);
  const std::string signature =
      ComputeSignature(input.secret_key, input.time, input.region, input.service, string_to_sign);
  return BuildAuthorization(input.access_key, scope, canonical.signed_headers, signature);
}

}  // namespace dispatch
