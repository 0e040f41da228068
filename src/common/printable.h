// Text from outside (a certificate's subject, a proxy's reason phrase, a path, a variable's
// value) as a terminal may show it: nothing in it may move the cursor, end the line, change
// colours, or reorder what is read around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The characters a terminal acts on instead of showing: the C0 controls and DEL, the C1
// controls (U+0080 to U+009F), the bidirectional formatting characters (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the line and paragraph separators.
bool IsTerminalControl(char32_t c);

// `text` with each such character written as an escape: "\x1B" below U+0080, "\u202E" above;
// and each byte outside a valid UTF-8 sequence as "\xFF". Everything else, backslashes
// included, is kept.
std::string EscapeForTerminal(std::string_view text);

// EscapeForTerminal's text, cut at a character's end to at most `max_bytes` bytes, "..." in
// place of the rest.
std::string BoundedForTerminal(std::string_view text, std::size_t max_bytes);
