// The SES client's configuration: the request's region and keys, and every other setting
// from the environment and the shared AWS files.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/send_request.h"
#include "dispatch/retry.h"
#include "dispatch/shared_files.h"
#include "http/http.h"
#include "platform/system.h"
#include "tls/ca_bundle.h"

namespace dispatch {

enum class RetryMode { kStandard, kAdaptive };

struct ClientConfig {
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;

  std::optional<std::string> EndpointOverride;  // the base endpoint URL, unchanged
  bool UseFips = false;
  bool UseDualStack = false;

  RetryMode Retry = RetryMode::kStandard;
  // Never 0; negative means no limit, so only the retry quota ends retries.
  int MaxAttempts = kDefaultMaxAttempts;

  // Read at load; its certificates become the only roots. Shared with the transport.
  std::shared_ptr<const tls::CaBundle> CaBundle;
  std::string DefaultsMode = "legacy";  // "auto" is resolved to the mode it picked
  std::chrono::milliseconds ConnectTimeout{30000};
  std::chrono::milliseconds TlsHandshakeTimeout{10000};

  std::string AppId;                   // added to the User-Agent when not empty
  std::string ExecutionEnv;            // AWS_EXECUTION_ENV, added to the User-Agent when not empty
  std::optional<std::string> TraceId;  // sent as X-Amzn-Trace-Id when set

  std::string HttpsProxy;          // "" for none
  std::string HttpsProxyVariable;  // the variable HttpsProxy was read from, for failure texts
  std::string NoProxy;
};

// The most a CA bundle may hold: a system-wide bundle is under a megabyte, so this leaves room
// for any real one and stops an endless file (a device, a FIFO whose writer never stops).
inline constexpr std::size_t kMaxCaBundleBytes = std::size_t{64} << 20;

// Asks the instance metadata service for the host's region; nullopt on any failure.
using RegionQuery = std::function<std::optional<std::string>()>;

// The words a reply puts before a failure to load the configuration.
inline constexpr std::string_view kConfigFailure = "failed to load configuration";

// Where a setting's value came from.
struct Origin {
  enum class Kind { kDefault, kVariable, kProfile };
  Kind kind = Kind::kDefault;
  std::string name;  // the variable's name, or the profile's key; "" for a default

  bool operator==(const Origin&) const = default;
};

// How the defaults mode "auto" was resolved.
enum class AutoBasis {
  kNotAuto,
  kExecutionEnvironment,  // AWS_EXECUTION_ENV with AWS_REGION or AWS_DEFAULT_REGION
  kInstanceMetadata,      // the instance metadata service named the host's region
  kNoAnswer,              // the service was asked and gave no region
  kMetadataDisabled,      // AWS_EC2_METADATA_DISABLED=true
  kNotAsked,              // the load had no query to ask with
};

// The settings a send takes from the environment and the shared files, in the order a load
// resolves them.
enum class SettingId {
  kEndpointUrl,
  kFips,
  kDualStack,
  kRetryMode,
  kMaxAttempts,
  kCaBundle,
  kDefaultsMode,
  kAppId,
  kProxy,
};

using tls::BundleContent;

// The value a load failed on, and where it came from.
struct FailedValue {
  // The setting it is for; nullopt for a value that sets nothing a send uses (a variable or key
  // that is only checked, a credential setting), the profile's name, or a shared file's path.
  std::optional<SettingId> setting;
  Origin origin;      // the variable or the profile key it came from; a default path: kDefault
  std::string value;  // as read; "" for a credential setting, whose value is never told
};

// How a load came to its configuration, setting by setting: what a person checking a machine
// needs to see. Filled as far as the load got.
struct ConfigAccount {
  std::string home;  // the home directory, "" when unknown
  SharedFilePaths files;
  SharedFileOutcomes outcomes;

  std::string profile;  // the profile's name
  Origin profile_origin;
  bool profile_exists = false;
  // Whether the profile holds keys of its own; a send takes only the request's.
  bool profile_has_access_key = false;
  bool profile_has_secret_key = false;

  Origin endpoint;
  Origin fips;
  Origin dual_stack;
  Origin retry_mode;
  Origin max_attempts;
  Origin ca_bundle;
  std::string ca_bundle_path;  // as read, "~" expanded
  int ca_bundle_certificates = 0;
  Origin defaults_mode;
  std::string configured_defaults_mode;  // as configured: "auto" before it was resolved
  AutoBasis auto_basis = AutoBasis::kNotAuto;
  Origin app_id;

  // The settings resolved, in the order the load resolved them, and their values: all of them
  // when the load succeeded, those it resolved before its failure otherwise.
  std::vector<SettingId> resolved;
  ClientConfig config;
  BundleContent ca_bundle_content = BundleContent::kNotRead;
  std::optional<FailedValue> failed;  // set when the load failed on a value
};

// Loads the configuration. The error text is the cause alone; the caller adds its own words.
// `query_region` is called at most once, only for defaults mode "auto"; an empty one is never
// called, and "auto" then reads as "standard". With `account`, says there how the load came to
// each setting.
Result<ClientConfig> LoadConfig(const SendRequest& request, const platform::System& sys,
                                const RegionQuery& query_region, ConfigAccount* account = nullptr);

// The transport settings the configuration calls for.
http::TransportSettings TransportSettingsFor(const ClientConfig& config);

}  // namespace dispatch
