// The request reader's hand-tuned byte scans, all of them. Each routine finds the first byte
// from a start offset that belongs to a small set, testing eight bytes at a time. Beside each
// sits its plain twin in `plain`, which states the same contract byte by byte; a test holds the
// two to the same answers. Code where speed cannot matter uses a byte loop of its own.
#pragma once

#include <cstddef>
#include <string_view>

namespace intake::bytes {

// Each routine takes `from` <= text.size() and returns the index of the first byte at or after
// `from` that it looks for, or text.size() when there is none. None reads outside `text`.

// Stops at '"', '\\' or a byte below 0x20: the bytes inside a JSON string that the grammar check
// has to look at.
std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from);

// Stops at '\\' or a byte of 0x80 or above: the bytes of a checked string's content that
// decoding cannot copy as they are without a look.
std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from);

// Stops at '"' or '\\': in a checked string, the closing quote or the next escape.
std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from);

namespace plain {

std::size_t SkipPlainStringBytes(std::string_view text, std::size_t from);
std::size_t SkipAsciiWithoutBackslash(std::string_view text, std::size_t from);
std::size_t FindQuoteOrBackslash(std::string_view text, std::size_t from);

}  // namespace plain
}  // namespace intake::bytes
