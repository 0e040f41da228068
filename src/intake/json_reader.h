// The request document: read from standard input, checked against the JSON grammar and
// decoded into an Input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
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

// Where the decoded request came from in the document, for a person examining it.
struct RequestLayout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // The content between the quotes of a string: [begin, end) of the document.
  struct Span {
    std::size_t begin = kNone;
    std::size_t end = kNone;
    bool Holds(std::size_t offset) const {
      return begin != kNone && offset >= begin && offset < end;
    }
  };
  // The strings each parameter's members were last decoded from; kNone for a member that no
  // string set (absent, or null).
  struct ParamSpans {
    Span name;
    Span value;
  };
  std::size_t end = 0;  // just past the first JSON value: the bytes from here on are ignored
  std::vector<ParamSpans> params;  // one for each decoded parameter, in order
};

// Checks and decodes `document`, held whole, exactly as ReadRequest does standard input: the
// first JSON value counts and the bytes after it are ignored. The same texts as ReadRequest but
// for a failed read. With `layout`, fills it when the request decodes.
Result<Input> DecodeRequest(std::string_view document, RequestLayout* layout = nullptr);

}  // namespace intake
