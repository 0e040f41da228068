// The OS-neutral half of the instance metadata query: which address to ask.
#include "platform/imds.h"

namespace platform {

// Picks the metadata address and runs the two-step exchange for the region, leaving the HTTP to
// the `ask` callback. An explicit endpoint wins over the mode, and the mode must be exactly "IPv6"
// to matter. AskInstanceRegion gives up at the first step that fails, so no region is asked for
// without a usable token.
std::string InstanceMetadataEndpoint(const System& sys) {
  std::string endpoint = sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
  if (!endpoint.empty()) return endpoint;
  if (sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("") == "IPv6") {
    return "http://[fd00:ec2::254]";
  }
  return "http://169.254.169.254";
}

namespace {

std::string_view Trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> AskInstanceRegion(const std::string& endpoint,
                                             const MetadataRequest& ask) {
  std::string base = endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();

  std::optional<std::string> token =
      ask(base + "/latest/api/token", true, "X-aws-ec2-metadata-token-ttl-seconds: 21600");
  if (!token) return std::nullopt;
  // A view into `token`, which must stay alive until the header is built.
  std::string_view token_text = Trim(*token);
  // The token goes back in a header line, so it must be a single line of visible text.
  if (token_text.empty()) return std::nullopt;
  for (char c : token_text) {
    // A line break here would start a second header line. The cast keeps bytes from 0x80 up from
    // comparing as negative where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }

  std::optional<std::string> region = ask(base + "/latest/meta-data/placement/region", false,
                                          "X-aws-ec2-metadata-token: " + std::string(token_text));
  if (!region) return std::nullopt;
  std::string_view name = Trim(*region);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

dispatch::RegionQuery InstanceRegionQuery(const System& sys) {
  return [&sys]() {
    return FetchInstanceRegion(InstanceMetadataEndpoint(sys), kInstanceMetadataTimeout);
  };
}

}  // namespace platform
