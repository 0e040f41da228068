/*
 * Reads the AWS and proxy variables into one EnvConfig and refuses the load at the first malformed
 * value. Small readers and checkers each handle one variable or one kind of value, and
 * ReadEnvConfig calls them in a fixed order, then collects the free-form strings, which cannot
 * fail. Some variables are only checked: a bad value stops the load, but a good one is not kept.
 * For most variables set-but-empty means unset; the two endpoint URLs keep the difference, because
 * the endpoint choice in LoadConfig depends on it.
 */
#include "dispatch/config_env.h"

#include <cstdint>
#include <string_view>

#include "common/ascii.h"
#include "dispatch/config_values.h"

namespace dispatch {
namespace {

// The value of a variable, with set-but-empty folded into unset.
std::string Value(const platform::System& sys, std::string_view name) {
  return sys.Getenv(name).value_or("");
}

// The NAME=value form that the error texts quote.
std::string Setting(std::string_view name, std::string_view value) {
  return std::string(name) + "=" + std::string(value);
}

// A true/false switch, compared without regard to case.
Result<std::optional<bool>> ReadSwitch(const platform::System& sys, std::string_view name) {
  std::string value = Value(sys, name);
  // An empty optional inside a successful Result means unset, which differs from false: it lets
  // the profile's value apply. A failed Result means the text was refused.
  if (value.empty()) return std::optional<bool>();
  if (EqualsIgnoringAsciiCase(value, "true")) return std::optional<bool>(true);
  if (EqualsIgnoringAsciiCase(value, "false")) return std::optional<bool>(false);
  return Fail("invalid value for environment variable, " + Setting(name, value) +
              ", need true or false");
}

// The endpoint switches take "true" and "false" exactly.
Result<std::optional<bool>> ReadEndpointSwitch(const platform::System& sys, std::string_view name) {
  std::string value = Value(sys, name);
  if (value.empty()) return std::optional<bool>();
  // Unlike ReadSwitch, case matters here: "True" is an error.
  if (value == "true") return std::optional<bool>(true);
  if (value == "false") return std::optional<bool>(false);
  return Fail("invalid value for environment variable, " + Setting(name, value) +
              ", need true, false");
}

// Checks the text and then the range, with a different error for each; the number itself is
// dropped.
Result<void> CheckMinCompressionSize(const platform::System& sys) {
  constexpr std::string_view kName = "AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES";
  std::string value = Value(sys, kName);
  if (value.empty()) return {};
  Result<std::int64_t> size = ParseDecimal(value);
  if (!size) {
    return Fail("invalid value for env var, " + Setting(kName, value) + ", need int64");
  }
  // Both ends are allowed: 0 and kMaxMinCompressionSize pass, -1 fails.
  if (*size < 0 || *size > kMaxMinCompressionSize) {
    return Fail("invalid range for env var min request compression size bytes " +
                std::to_string(*size) + ", must be within 0 and " +
                std::to_string(kMaxMinCompressionSize) + " inclusively");
  }
  return {};
}

Result<void> CheckEndpointDiscovery(const platform::System& sys) {
  constexpr std::string_view kName = "AWS_ENABLE_ENDPOINT_DISCOVERY";
  std::string value = Value(sys, kName);
  // The match is exact, so "Auto" is refused.
  if (value.empty() || value == "true" || value == "false" || value == "auto") return {};
  return Fail("invalid value for environment variable, " + Setting(kName, value) +
              ", need true, false or auto");
}

Result<void> CheckImdsEndpointMode(const platform::System& sys) {
  constexpr std::string_view kName = "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE";
  std::string value = Value(sys, kName);
  if (value.empty() || IsImdsEndpointMode(value)) return {};
  return Fail("invalid value for environment variable, " + Setting(kName, value) + ", " +
              std::string(kImdsModeError));
}

Result<void> CheckAccountIdEndpointMode(const platform::System& sys) {
  constexpr std::string_view kName = "AWS_ACCOUNT_ID_ENDPOINT_MODE";
  std::string value = Value(sys, kName);
  if (value.empty() || IsAccountIdEndpointMode(value)) return {};
  return Fail("invalid value for environment variable, " + Setting(kName, value) +
              ", must be preferred/required/disabled");
}

// The value of the first of the two variables that is set, and in `from` its name ("" when
// neither is).
std::string FirstSet(const platform::System& sys, std::string_view first, std::string_view second,
                     std::string& from) {
  // Set-but-empty counts as unset, so an empty HTTPS_PROXY gives way to a filled https_proxy. When
  // both are filled, the first one named wins.
  for (std::string_view name : {first, second}) {
    if (std::string value = Value(sys, name); !value.empty()) {
      from = name;
      return value;
    }
  }
  // Clears whatever the caller's string held, so that it cannot name a variable that supplied
  // nothing.
  from.clear();
  return "";
}

std::string FirstSet(const platform::System& sys, std::string_view first, std::string_view second) {
  std::string unused;
  return FirstSet(sys, first, second, unused);
}

}  // namespace

// ReadEnvConfig does not work from this table, so a variable added there needs its own row here.
// The table is static, which keeps the returned span valid after the call.
std::span<const VariableRead> VariablesRead() {
  static constexpr VariableRead kRead[] = {
      {"AWS_DISABLE_REQUEST_COMPRESSION", false},
      {"AWS_S3_USE_ARN_REGION", false},
      {"AWS_EC2_METADATA_V1_DISABLED", false},
      {"AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS", false},
      {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", true},
      {"AWS_S3_DISABLE_EXPRESS_SESSION_AUTH", false},
      {"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", false},
      {"AWS_ENABLE_ENDPOINT_DISCOVERY", false},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", true},
      {"AWS_USE_DUALSTACK_ENDPOINT", true},
      {"AWS_USE_FIPS_ENDPOINT", true},
      {"AWS_DEFAULTS_MODE", true},
      {"AWS_MAX_ATTEMPTS", true},
      {"AWS_RETRY_MODE", true},
      {"AWS_ACCOUNT_ID_ENDPOINT_MODE", false},
      {"AWS_PROFILE", true},
      {"AWS_DEFAULT_PROFILE", true},
      {"AWS_CONFIG_FILE", true},
      {"AWS_SHARED_CREDENTIALS_FILE", true},
      {"AWS_ENDPOINT_URL", true},
      {"AWS_ENDPOINT_URL_SES", true},
      {"AWS_CA_BUNDLE", true},
      {"AWS_SDK_UA_APP_ID", true},
      {"AWS_EXECUTION_ENV", true},
      {"AWS_REGION", true},
      {"AWS_DEFAULT_REGION", true},
      {"AWS_EC2_METADATA_DISABLED", true},
      {"_X_AMZN_TRACE_ID", true},
      {"AWS_LAMBDA_FUNCTION_NAME", true},
      {"HTTPS_PROXY", true},
      {"https_proxy", true},
      {"NO_PROXY", true},
      {"no_proxy", true},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT", true},
  };
  return kRead;
}

// Stops at the first bad value and returns its error, with the variable's name in
// `failed_variable` when that is not null. On success `failed_variable` is not written.
Result<EnvConfig> ReadEnvConfig(const platform::System& sys, std::string* failed_variable) {
  EnvConfig env;
  auto failed = [&](std::string_view name, const Error& error) {
    if (failed_variable != nullptr) *failed_variable = name;
    return tl::make_unexpected(error);
  };

  // The order of the checks decides which bad value is reported when several are.
  static constexpr std::string_view kSwitches[] = {
      "AWS_DISABLE_REQUEST_COMPRESSION",     "AWS_S3_USE_ARN_REGION",
      "AWS_EC2_METADATA_V1_DISABLED",        "AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS",
      "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "AWS_S3_DISABLE_EXPRESS_SESSION_AUTH",
  };
  for (std::string_view name : kSwitches) {
    Result<std::optional<bool>> value = ReadSwitch(sys, name);
    if (!value) return failed(name, value.error());
    // The only one of the six whose value is kept; the others are read just to refuse a bad one.
    if (name == "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS") env.IgnoreConfiguredEndpointUrls = *value;
  }
  if (Result<void> ok = CheckMinCompressionSize(sys); !ok) {
    return failed("AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", ok.error());
  }
  if (Result<void> ok = CheckEndpointDiscovery(sys); !ok) {
    return failed("AWS_ENABLE_ENDPOINT_DISCOVERY", ok.error());
  }
  if (Result<void> ok = CheckImdsEndpointMode(sys); !ok) {
    return failed("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", ok.error());
  }

  // Kept as optionals rather than plain bools, so LoadConfig can tell an explicit false from unset
  // and only then turn to the profile.
  Result<std::optional<bool>> dual_stack = ReadEndpointSwitch(sys, "AWS_USE_DUALSTACK_ENDPOINT");
  if (!dual_stack) return failed("AWS_USE_DUALSTACK_ENDPOINT", dual_stack.error());
  env.UseDualStack = *dual_stack;
  Result<std::optional<bool>> fips = ReadEndpointSwitch(sys, "AWS_USE_FIPS_ENDPOINT");
  if (!fips) return failed("AWS_USE_FIPS_ENDPOINT", fips.error());
  env.UseFips = *fips;

  if (std::string mode = Value(sys, "AWS_DEFAULTS_MODE"); !mode.empty()) {
    std::optional<std::string> parsed = ParseDefaultsMode(mode);
    if (!parsed) {
      return failed("AWS_DEFAULTS_MODE", Error{"invalid AWS_DEFAULTS_MODE value: " + mode});
    }
    // Stores the parser's result, while the error above quotes the text as it was set.
    env.DefaultsMode = *parsed;
  }
  if (std::string attempts = Value(sys, "AWS_MAX_ATTEMPTS"); !attempts.empty()) {
    Result<int> parsed = ParseDecimalInt(attempts);
    if (!parsed) {
      return failed("AWS_MAX_ATTEMPTS",
                    Error{"invalid value " + Setting("AWS_MAX_ATTEMPTS", attempts) + ", " +
                          parsed.error().text});
    }
    // LoadConfig treats a 0 here as unset and goes on to the profile.
    env.MaxAttempts = *parsed;
  }
  if (std::string mode = Value(sys, "AWS_RETRY_MODE"); !mode.empty()) {
    // Assigned before the test, since an empty result is itself the sign of an unknown mode. The
    // variable is not empty at this point, so it cannot mean unset.
    env.Retry = ParseRetryMode(mode);
    if (!env.Retry) {
      return failed("AWS_RETRY_MODE",
                    Error{"invalid AWS_RETRY_MODE value, unknown RetryMode, " + mode});
    }
  }
  // The last check that can fail; what follows only copies values. A new check placed above or
  // below another changes which error is told when both values are bad.
  if (Result<void> ok = CheckAccountIdEndpointMode(sys); !ok) {
    return failed("AWS_ACCOUNT_ID_ENDPOINT_MODE", ok.error());
  }

  env.Profile = Value(sys, "AWS_PROFILE");
  env.DefaultProfile = Value(sys, "AWS_DEFAULT_PROFILE");
  env.ConfigFile = Value(sys, "AWS_CONFIG_FILE");
  env.CredentialsFile = Value(sys, "AWS_SHARED_CREDENTIALS_FILE");
  // Read directly rather than through Value, which would fold set-but-empty into unset.
  // EndpointOverride needs to see that a variable is present even when it is empty.
  env.EndpointUrl = sys.Getenv("AWS_ENDPOINT_URL");
  env.EndpointUrlSes = sys.Getenv("AWS_ENDPOINT_URL_SES");
  env.CaBundle = Value(sys, "AWS_CA_BUNDLE");
  env.AppId = Value(sys, "AWS_SDK_UA_APP_ID");
  env.ExecutionEnv = Value(sys, "AWS_EXECUTION_ENV");
  // Serves only to resolve the defaults mode "auto"; the region a send uses comes from the
  // request.
  env.Region = FirstSet(sys, "AWS_REGION", "AWS_DEFAULT_REGION");
  // No value is refused here: anything but "true" in some case, such as "1", leaves the metadata
  // service enabled.
  env.Ec2MetadataDisabled =
      EqualsIgnoringAsciiCase(Value(sys, "AWS_EC2_METADATA_DISABLED"), "true");
  std::string trace_id = Value(sys, "_X_AMZN_TRACE_ID");
  // The trace id is taken only when a Lambda function name is set as well; otherwise TraceId stays
  // unset and LoadConfig passes that on.
  if (!trace_id.empty() && !Value(sys, "AWS_LAMBDA_FUNCTION_NAME").empty()) {
    env.TraceId = trace_id;
  }
  // Also fills HttpsProxyVariable with the spelling that supplied the proxy, or "" when neither
  // did.
  env.HttpsProxy = FirstSet(sys, "HTTPS_PROXY", "https_proxy", env.HttpsProxyVariable);
  env.NoProxy = FirstSet(sys, "NO_PROXY", "no_proxy");
  return env;
}

}  // namespace dispatch
