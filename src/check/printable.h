// Text from outside (a request's values, names) made safe to show on a terminal: nothing in it
// can move the cursor, change colours or reorder what the reader sees.
#pragma once

#include <string>
#include <string_view>

namespace check {

// `text` with control characters (C0, DEL and C1) as "\xNN" or "\u00NN", the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as "\uXXXX", and each
// byte outside a valid UTF-8 sequence as "\xNN". Everything else is kept, a backslash too: a
// reply line shown with it reads as the host gets it.
std::string Printable(std::string_view text);

}  // namespace check
