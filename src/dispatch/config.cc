// Placeholder until configuration loading is built.
#include "dispatch/config.h"

namespace dispatch {

Result<ClientConfig> LoadConfig(const SendRequest& request, const platform::System&,
                                const RegionQuery&) {
  ClientConfig config;
  config.Region = request.Region;
  config.AccessKey = request.AccessKey;
  config.SecretKey = request.SecretKey;
  return config;
}

}  // namespace dispatch
