// The instance metadata query: which address to ask, and the token exchange.
#include "dispatch/instance_region.h"

#include <string_view>

namespace dispatch {
namespace {

// Returns a view into the caller's text, so nothing is copied and the string behind it must
// outlive the result. The empty test comes first because front() and back() are undefined on an
// empty view.
std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// One request: the body of a whole 200 answer, else nullopt.
std::optional<std::string> Ask(http::Transport& transport, std::string method, std::string url,
                               http::HttpHeader header) {
  http::HttpRequest request{
      .method = std::move(method), .url = std::move(url), .headers = {std::move(header)}};
  auto answer = transport.RoundTrip(request);
  if (!answer || answer->status != 200 || answer->body_error) return std::nullopt;
  return std::move(answer->body);
}

}  // namespace

std::string InstanceMetadataEndpoint(const platform::System& sys) {
  // value_or("") folds an unset variable into an empty one, so both fall through to the mode.
  std::string endpoint = sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
  if (!endpoint.empty()) return endpoint;
  // The comparison is exact: "ipv6" in lower case gets the IPv4 address.
  if (sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("") == "IPv6") {
    return "http://[fd00:ec2::254]";
  }
  return "http://169.254.169.254";
}

http::TransportSettings InstanceMetadataSettings(std::chrono::milliseconds timeout) {
  return http::TransportSettings{.connect_timeout = timeout,
                                 .tls_handshake_timeout = timeout,
                                 .round_trip_timeout = timeout,
                                 .max_body_bytes = kMaxInstanceMetadataAnswer};
}

std::optional<std::string> AskInstanceRegion(const std::string& endpoint,
                                             http::Transport& transport) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<std::string> token = Ask(transport, "PUT", base + "/latest/api/token",
                                         {"X-aws-ec2-metadata-token-ttl-seconds", "21600"});
  if (!token) return std::nullopt;
  std::string_view token_text = Trim(*token);
  // The token goes back in a header line, so it must be a single line of visible text.
  if (token_text.empty()) return std::nullopt;
  for (char c : token_text) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // refuse them as control characters. Trim has already dropped a final line break, so one found
    // here lies inside the token.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }

  std::optional<std::string> region =
      Ask(transport, "GET", base + "/latest/meta-data/placement/region",
          {"X-aws-ec2-metadata-token", std::string(token_text)});
  if (!region) return std::nullopt;
  std::string_view name = Trim(*region);
  if (name.empty()) return std::nullopt;
  // `name` views the local `region`, so the result has to be a copy.
  return std::string(name);
}

RegionQuery InstanceRegionQuery(const platform::System& sys,
                                const http::TransportFactory& make_transport) {
  // The factory is captured by copy, so the caller may pass a temporary, while `sys` is held by
  // reference only.
  return [&sys, make_transport]() -> std::optional<std::string> {
    const auto transport = make_transport(InstanceMetadataSettings(kInstanceMetadataTimeout));
    return AskInstanceRegion(InstanceMetadataEndpoint(sys), *transport);
  };
}

}  // namespace dispatch
