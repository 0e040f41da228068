// The request document: read from standard input, checked against the JSON grammar and
// decoded into an Input.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"
#include "platform/system.h"

namespace intake {

struct Param {
  std::string InputName;  // "inputname"
  std::string CompValue;  // "compvalue"
};

struct Input {
  std::vector<Param> Params;  // "params", in the host's order
};

// Reads standard input in chunks until the first JSON value is complete and decodes it.
// Stops reading at the value's end, so a host that keeps its end of the pipe open gets its reply;
// bytes after the value that came with the last chunk are ignored. Decoded strings are valid
// UTF-8. The error text is the cause alone: "EOF", "unexpected EOF", "invalid character ...",
// "json: cannot unmarshal ..." or the failed read's own text; the caller adds its words.
Result<Input> ReadRequest(platform::System& sys);

}  // namespace intake
