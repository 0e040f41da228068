// Feeds a whole machine's configuration to the load: variable values, both shared files, a CA
// bundle and the metadata service's region answer, all taken from the input. A load either fails
// with a text or gives a configuration that the endpoint, the proxy rules and the transport
// settings accept without crashing.
//
// Input: parts separated by NUL bytes. Part 0 is the config file, part 1 the credentials file,
// part 2 the file at /ca.pem, part 3 the region the metadata service answers (none when the
// input has fewer parts). Each further part sets one variable: its first byte picks the name,
// the rest is the value.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/url.h"
#include "dispatch/config.h"
#include "dispatch/endpoint.h"
#include "fakes/fake_system.h"
#include "http/proxy.h"

namespace {

constexpr std::array<std::string_view, 36> kNames = {
    "AWS_PROFILE",
    "AWS_DEFAULT_PROFILE",
    "AWS_CONFIG_FILE",
    "AWS_SHARED_CREDENTIALS_FILE",
    "AWS_ENDPOINT_URL",
    "AWS_ENDPOINT_URL_SES",
    "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
    "AWS_USE_FIPS_ENDPOINT",
    "AWS_USE_DUALSTACK_ENDPOINT",
    "AWS_RETRY_MODE",
    "AWS_MAX_ATTEMPTS",
    "AWS_CA_BUNDLE",
    "AWS_DEFAULTS_MODE",
    "AWS_SDK_UA_APP_ID",
    "AWS_EXECUTION_ENV",
    "AWS_REGION",
    "AWS_DEFAULT_REGION",
    "AWS_EC2_METADATA_DISABLED",
    "_X_AMZN_TRACE_ID",
    "AWS_LAMBDA_FUNCTION_NAME",
    "HTTPS_PROXY",
    "https_proxy",
    "NO_PROXY",
    "no_proxy",
    "AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES",
    "AWS_ENABLE_ENDPOINT_DISCOVERY",
    "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE",
    "AWS_ACCOUNT_ID_ENDPOINT_MODE",
    "AWS_DISABLE_REQUEST_COMPRESSION",
    "AWS_S3_USE_ARN_REGION",
    "AWS_EC2_METADATA_V1_DISABLED",
    "AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS",
    "AWS_S3_DISABLE_EXPRESS_SESSION_AUTH",
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
};

std::vector<std::string_view> SplitAtNul(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nul = text.find('\0');
    parts.push_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return parts;
    text.remove_prefix(nul + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts =
      SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  fakes::FakeSystem sys;
  sys.files["/home/user/.aws/config"] = std::string(parts[0]);
  if (parts.size() > 1) sys.files["/home/user/.aws/credentials"] = std::string(parts[1]);
  if (parts.size() > 2) sys.files["/ca.pem"] = std::string(parts[2]);
  std::optional<std::string> host_region;
  if (parts.size() > 3) host_region = std::string(parts[3]);
  for (std::size_t i = 4; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const auto pick = static_cast<unsigned char>(parts[i][0]) % kNames.size();
    sys.env[std::string(kNames[pick])] = std::string(parts[i].substr(1));
  }

  int queries = 0;
  const SendRequest request{.Region = "us-east-1", .AccessKey = "AKID", .SecretKey = "SECRET"};
  Result<dispatch::ClientConfig> config =
      dispatch::LoadConfig(request, sys, [&]() -> std::optional<std::string> {
        ++queries;
        return host_region;
      });
  if (queries > 1) __builtin_trap();
  if (!config) {
    if (config.error().text.empty()) __builtin_trap();
    return 0;
  }
  if (config->MaxAttempts == 0) __builtin_trap();
  if (config->Region != request.Region || config->AccessKey != request.AccessKey) __builtin_trap();

  Result<dispatch::Endpoint> endpoint = dispatch::ResolveEndpoint(*config);
  if (endpoint) {
    (void)dispatch::CheckEndpointHost(*endpoint);
    (void)http::ProxyExcluded(endpoint->host, config->NoProxy);
  } else if (endpoint.error().text.empty()) {
    __builtin_trap();
  }
  const http::TransportSettings settings = dispatch::TransportSettingsFor(*config);
  if (settings.connect_timeout.count() <= 0 || settings.tls_handshake_timeout.count() <= 0) {
    __builtin_trap();
  }
  const std::string shown = WithoutUserInfo(config->HttpsProxy);
  (void)RedactCredentials("proxy " + config->HttpsProxy + " failed", config->HttpsProxy);
  (void)shown;
  return 0;
}
