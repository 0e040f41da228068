// The configuration variables of the process environment, read and checked in one pass.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dispatch/config.h"
#include "platform/system.h"

namespace dispatch {

// What the environment says. A variable set to the empty string counts as unset, except
// where a member keeps the difference (EndpointUrl, EndpointUrlSes).
struct EnvConfig {
  std::string Profile{};          // AWS_PROFILE
  std::string DefaultProfile{};   // AWS_DEFAULT_PROFILE
  std::string ConfigFile{};       // AWS_CONFIG_FILE, as written ("~" not yet expanded)
  std::string CredentialsFile{};  // AWS_SHARED_CREDENTIALS_FILE, likewise

  std::optional<std::string> EndpointUrl{};     // AWS_ENDPOINT_URL; "" when set to empty
  std::optional<std::string> EndpointUrlSes{};  // AWS_ENDPOINT_URL_SES; "" when set to empty
  std::optional<bool> IgnoreConfiguredEndpointUrls{};
  std::optional<bool> UseFips{};
  std::optional<bool> UseDualStack{};

  std::optional<RetryMode> Retry{};
  int MaxAttempts = 0;  // 0 when unset or set to 0
  std::string CaBundle{};
  std::string DefaultsMode{};  // lower-case
  std::string AppId{};

  std::string ExecutionEnv{};  // AWS_EXECUTION_ENV
  std::string Region{};        // AWS_REGION, else AWS_DEFAULT_REGION; only for defaults mode "auto"
  bool Ec2MetadataDisabled = false;
  std::optional<std::string> TraceId{};

  std::string HttpsProxy{};
  std::string HttpsProxyVariable{};  // "HTTPS_PROXY" or "https_proxy", whichever gave HttpsProxy
  std::string NoProxy{};
};

// Reads every configuration variable; the first bad value fails the read with its own text,
// e.g. "invalid AWS_RETRY_MODE value, unknown RetryMode, Standard", and with
// `failed_variable` names its variable there.
Result<EnvConfig> ReadEnvConfig(const platform::System& sys,
                                std::string* failed_variable = nullptr);

// A variable of the environment that a load reads.
struct VariableRead {
  std::string_view name;
  bool used;  // a send's settings take it; false: it is checked, and changes nothing a send does
};

// Every variable ReadEnvConfig reads, and those the instance metadata query reads
// (InstanceMetadataEndpoint), by their names as written.
std::span<const VariableRead> VariablesRead();

}  // namespace dispatch
