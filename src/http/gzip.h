// Undoing the gzip content coding of an answer. The transport decodes it here rather than
// leave it to the HTTP library, which takes a stream that stops early for a whole one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

// Decodes a gzip body: one or more whole members, each checked against its CRC and length
// trailer. Empty input gives an empty body. Fails with "gzip: " and the reason, e.g.
// "gzip: stream cut short" for a body that ends inside a member, or the decoder's own words
// for bytes that are not gzip ("gzip: incorrect header check"), or "gzip: the decoded body is
// larger than N bytes" as soon as the output would pass `max_bytes` (a small body can inflate
// to gigabytes: decoding stops there).
Result<std::string> Gunzip(std::string_view body, std::size_t max_bytes);

}  // namespace http
