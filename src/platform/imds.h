// The EC2 instance metadata service, asked once for the host's region when the defaults
// mode is "auto". The request itself is one file per OS (imds_curl.cc here).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "dispatch/config.h"
#include "platform/system.h"

namespace platform {

// How long each of the two requests of a query may take, connecting included. Off EC2 the
// service's address does not answer, and the load must not wait long for it.
inline constexpr std::chrono::milliseconds kInstanceMetadataTimeout{1000};

// The service's base URL: AWS_EC2_METADATA_SERVICE_ENDPOINT when set, else the well-known
// address for AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE ("http://[fd00:ec2::254]" for IPv6,
// "http://169.254.169.254" otherwise).
std::string InstanceMetadataEndpoint(const System& sys);

// Asks the service at `endpoint` for the host's region in the token-based form: a PUT for a
// session token, then a GET of the region with that token. Plain HTTP straight to the
// endpoint: no proxy, nothing taken from the environment, no redirects. nullopt on any
// failure, including a non-200 answer or an empty region.
std::optional<std::string> FetchInstanceRegion(const std::string& endpoint,
                                               std::chrono::milliseconds timeout);

// The query that LoadConfig makes for defaults mode "auto": the endpoint is read from `sys`
// when the query runs. `sys` must outlive the returned function.
dispatch::RegionQuery InstanceRegionQuery(const System& sys);

// One plain HTTP request of the query, PUT or GET, with one extra header line: the body of a
// 200 answer, else nullopt. Each OS supplies its own (imds_curl.cc, imds_winhttp.cc).
using MetadataRequest = std::function<std::optional<std::string>(const std::string& url, bool put,
                                                                 const std::string& header)>;

// The exchange itself: a session token, then the region asked with it. nullopt on any failure,
// including a token that could not safely go back in a header line.
std::optional<std::string> AskInstanceRegion(const std::string& endpoint,
                                             const MetadataRequest& ask);

}  // namespace platform
