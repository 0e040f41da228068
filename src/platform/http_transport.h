// The transport core over an adapter of the caller's choosing: MakeHttpTransport (http.h)
// uses this OS's adapter; tests use a scripted one.
#pragma once

#include <memory>

#include "platform/http.h"
#include "platform/http_adapter.h"

namespace platform {

std::unique_ptr<Transport> MakeTransportOver(const TransportSettings& settings,
                                             std::unique_ptr<HttpAdapter> adapter);

}  // namespace platform
