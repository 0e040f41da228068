// The selected profile of the shared files: its settings checked and turned into values.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "dispatch/config.h"
#include "dispatch/shared_files.h"

namespace dispatch {

// What the profile says; "" and nullopt mean the profile has no value for the setting.
struct ProfileConfig {
  std::string EndpointUrl;     // endpoint_url
  std::string SesEndpointUrl;  // endpoint_url under "ses" in the profile's services section
  std::optional<bool> IgnoreConfiguredEndpointUrls;
  std::optional<bool> UseFips;
  std::optional<bool> UseDualStack;
  std::optional<RetryMode> Retry;
  int MaxAttempts = 0;  // 0 when absent or 0
  std::string CaBundle;
  std::string DefaultsMode;  // lower-case
  std::string AppId;
};

// Checks the profile `name` (which must exist in `files`) and reads its settings. The
// credential settings are checked too, though the request's keys are the only ones used.
// Fails with the first problem, e.g. "error fetching config from profile, dev, failed to
// load max_attempts from shared config, invalid value max_attempts=x, expect integer", and with
// `failed_key` names there the key whose value failed it ("" where no one key did).
Result<ProfileConfig> ReadProfileConfig(const SharedFiles& files, const std::string& name,
                                        std::string* failed_key = nullptr);

}  // namespace dispatch
