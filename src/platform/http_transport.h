// The transport core over an adapter and a resolver of the caller's choosing: MakeHttpTransport
// (http.h) uses this OS's; tests use scripted ones.
#pragma once

#include <memory>

#include "platform/http.h"
#include "platform/http_adapter.h"
#include "platform/name_lookup.h"

namespace platform {

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter,
                                             Resolver resolve);

}  // namespace platform
