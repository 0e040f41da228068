// Reading one HTTP/1.1 answer from the bytes a server sends. The POSIX adapter (beast.cc)
// reads every answer, and a proxy's answer to CONNECT, with this code; here it can also be run
// over bytes already in memory, so that arbitrary answers can be tried against it.
#pragma once

#include <cstddef>
#include <string_view>
#include <tl/expected.hpp>

#include "http/adapter.h"

namespace http {

// Reads the answer to a request other than HEAD from `bytes`, as if a server sent them
// `piece` bytes at a time (all at once for 0) and then closed the connection. The caps and
// failures are an exchange's: a head over kMaxAnswerHeadBytes or not valid HTTP/1.x is a
// failure at stage kAnswer; a body that stops early or exceeds `max_body_bytes` sets body_error.
tl::expected<WireResponse, ExchangeFailure> ReadAnswerFromBytes(std::string_view bytes,
                                                                std::size_t max_body_bytes,
                                                                std::size_t piece);

}  // namespace http
