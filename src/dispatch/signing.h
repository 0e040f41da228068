// AWS Signature Version 4 for requests signed in the Authorization header, in named stages:
// canonical request, string to sign, signature, Authorization value. Each stage returns its text,
// and the signing time is always a parameter.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "http/http.h"

namespace dispatch {

using SigningTime = std::chrono::system_clock::time_point;

// The signing time in UTC as the X-Amz-Date header carries it: "20150830T123600Z".
std::string FormatAmzDate(SigningTime time);

// The payload hash: lower-case hexadecimal SHA-256 of the body.
std::string PayloadHash(std::string_view body);

struct CanonicalRequest {
  std::string text;            // the whole canonical request
  std::string signed_headers;  // "content-length;content-type;host;..."
};

// Builds the canonical request.
// - `path` is the request path as sent; every byte but letters, digits, - _ . ~ and "/" is
//   percent-encoded once more. With `normalize_path`, repeated slashes and dot segments are
//   removed first.
// - `query` is the raw query without "?" ("" for none); its pairs are decoded, encoded again and
//   sorted.
// - `headers` are exactly the headers to sign, names in any case. Names are lower-cased, values
//   trimmed with inner runs of blanks made one, same-named values joined with "," in the order
//   given; the list is sorted by name.
CanonicalRequest BuildCanonicalRequest(std::string_view method, std::string_view path,
                                       std::string_view query,
                                       std::span<const http::HttpHeader> headers,
                                       std::string_view payload_hash, bool normalize_path);

// "20150830/us-east-1/service/aws4_request".
std::string CredentialScope(SigningTime time, std::string_view region, std::string_view service);

// "AWS4-HMAC-SHA256", the X-Amz-Date, the scope and the canonical request's hash, one a line.
std::string BuildStringToSign(SigningTime time, std::string_view scope,
                              std::string_view canonical_request);

// The signature: 64 lower-case hexadecimal digits.
std::string ComputeSignature(std::string_view secret_key, SigningTime time, std::string_view region,
                             std::string_view service, std::string_view string_to_sign);

// "AWS4-HMAC-SHA256 Credential=<access key>/<scope>, SignedHeaders=<...>, Signature=<...>".
std::string BuildAuthorization(std::string_view access_key, std::string_view scope,
                               std::string_view signed_headers, std::string_view signature);

// Everything one signed request needs. The views must outlive the call.
struct SigningInput {
  std::string_view method;
  std::string_view path;   // as sent, e.g. Endpoint::path
  std::string_view query;  // as sent, without "?"; "" for none (e.g. Endpoint::query)
  // The headers to sign, among them Host and X-Amz-Date; the X-Amz-Date value must be
  // FormatAmzDate(time).
  std::span<const http::HttpHeader> headers;
  std::string_view payload_hash;  // PayloadHash(body)
  std::string_view access_key;
  std::string_view secret_key;
  std::string_view region;   // the signing region
  std::string_view service;  // the signing name, "ses" for this tool
  SigningTime time;
  bool normalize_path = true;
};

// The Authorization header value: all the stages above in one call.
std::string Authorization(const SigningInput& input);

}  // namespace dispatch
