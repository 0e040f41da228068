// The OS-neutral half of the instance metadata query: which address to ask.
#include "platform/imds.h"

namespace platform {

std::string InstanceMetadataEndpoint(const System& sys) {
  std::string endpoint = sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT").value_or("");
  if (!endpoint.empty()) return endpoint;
  if (sys.Getenv("AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE").value_or("") == "IPv6") {
    return "http://[fd00:ec2::254]";
  }
  return "http://169.254.169.254";
}

dispatch::RegionQuery InstanceRegionQuery(const System& sys) {
  return [&sys]() {
    return FetchInstanceRegion(InstanceMetadataEndpoint(sys), kInstanceMetadataTimeout);
  };
}

}  // namespace platform
