// The transport core over an adapter and a resolver of the caller's choosing: MakeHttpTransport
// and CheckHttpConnection (http.h) use this OS's; tests use scripted ones.
#pragma once

#include <memory>
#include <string>

#include "platform/http.h"
#include "platform/http_adapter.h"
#include "platform/name_lookup.h"

namespace platform {

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter,
                                             Resolver resolve);

// CheckHttpConnection (http.h) over the given adapter and resolver.
ConnectionCheck CheckConnectionOver(const TransportSettings& settings,
                                    std::unique_ptr<HttpAdapter> adapter, Resolver resolve,
                                    const std::string& url);

}  // namespace platform
