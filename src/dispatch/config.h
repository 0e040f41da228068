// The SES client's configuration: the request's region and keys, and every other setting
// from the environment and the shared AWS files.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/send_request.h"
#include "dispatch/retry.h"
#include "platform/http.h"
#include "platform/system.h"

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
  std::shared_ptr<const std::string> CaBundlePem;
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

// Loads the configuration. The error text is the cause alone; the caller adds its own words.
// `query_region` is called at most once, only for defaults mode "auto".
Result<ClientConfig> LoadConfig(const SendRequest& request, const platform::System& sys,
                                const RegionQuery& query_region);

// The transport settings the configuration calls for.
platform::TransportSettings TransportSettingsFor(const ClientConfig& config);

}  // namespace dispatch
