// The EC2 instance metadata service, asked once for the host's region when the defaults mode
// is "auto". The requests go through the same HTTP transport as the send, with settings of
// their own: no proxy, short bounds, small answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "dispatch/config.h"
#include "http/http.h"
#include "platform/system.h"

namespace dispatch {

// How long each of the two requests of a query may take, connecting included. Off EC2 the
// service's address does not answer, and the load must not wait long for it.
inline constexpr std::chrono::milliseconds kInstanceMetadataTimeout{1000};

// The service's answers are a token and a region name; anything longer is not one.
inline constexpr std::size_t kMaxInstanceMetadataAnswer = 4096;

// The service's base URL: AWS_EC2_METADATA_SERVICE_ENDPOINT when set, else the well-known
// address for AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE ("http://[fd00:ec2::254]" for IPv6,
// "http://169.254.169.254" otherwise).
std::string InstanceMetadataEndpoint(const platform::System& sys);

// The transport settings of the query: straight to the service (never a proxy, whatever the
// environment says), every request bounded by `timeout`, answers of a few bytes.
http::TransportSettings InstanceMetadataSettings(std::chrono::milliseconds timeout);

// Asks the service at `endpoint` for the host's region in the token-based form: a PUT for a
// session token, then a GET of the region with that token. nullopt on any failure, including
// a non-200 answer, an empty region, or a token that could not safely go back in a header.
std::optional<std::string> AskInstanceRegion(const std::string& endpoint,
                                             http::Transport& transport);

// The query that LoadConfig makes for defaults mode "auto": the endpoint is read from `sys`
// and the transport made when the query runs. `sys` must outlive the returned function.
RegionQuery InstanceRegionQuery(const platform::System& sys,
                                const http::TransportFactory& make_transport);

}  // namespace dispatch
