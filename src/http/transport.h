// The transport core over an adapter and a resolver of the caller's choosing: MakeHttpTransport
// and CheckHttpConnection (http.h) use this OS's; tests use scripted ones.
#pragma once

#include <memory>
#include <string>

#include "http/adapter.h"
#include "http/http.h"
#include "http/name_lookup.h"

namespace http {

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter,
                                             Resolver resolve);

// CheckHttpConnection (http.h) over the given adapter and resolver.
ConnectionCheck CheckConnectionOver(const TransportSettings& settings,
                                    std::unique_ptr<HttpAdapter> adapter, Resolver resolve,
                                    const std::string& url);

}  // namespace http
