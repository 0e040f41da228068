// JSON strings as the tool writes them, in its reply line and in the checker's report.
#pragma once

#include <string>
#include <string_view>

// Appends `text` as a JSON string, quotes included. Escapes '"', '\\', control bytes, '<', '>',
// '&', U+2028 and U+2029, and each byte outside a valid UTF-8 sequence as \ufffd. With
// `terminal_safe`, also every other character a terminal acts on (IsTerminalControl: DEL, the
// C1 controls, the bidirectional formatting characters), as \uXXXX: the same string to a JSON
// reader, and nothing a terminal that shows the line would act on.
void AppendJsonString(std::string& out, std::string_view text, bool terminal_safe = false);
