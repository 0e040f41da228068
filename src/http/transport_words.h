// The words of the transport: every way an exchange can fail, as a text and a kind, the same on
// every OS. The OS adapters say where and how (ExchangeFailure); only this file words it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http/adapter.h"
#include "http/exchange_failure.h"
#include "http/http.h"

namespace http {

// The failure's description, naming the other end as `request` has it: the server, or the
// proxy for a lookup or connection when the request goes through one. `max_body_bytes` is the
// cap a body over it broke. The text is the detail alone: the core puts the method and URL
// before it and keeps credentials out.
// "host port 443": the other end of a connection as the transport's texts name it.
std::string Where(const std::string& host, std::uint16_t port);

TransportError Worded(const ExchangeFailure& failure, const WireRequest& request,
                      std::size_t max_body_bytes);

}  // namespace http
