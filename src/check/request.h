// A request examined without sending it: read, decoded and checked with the tool's own reader,
// extraction and checks, with what a person needs to mend it (the encoding, bytes that are not
// UTF-8, names the tool does not read) and the size of what a send would put on the wire.
// The keys are only ever said to be present or absent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check/json.h"
#include "common/error.h"
#include "platform/system.h"

namespace check {

// A string of the request that holds bytes that are not UTF-8.
struct NotUtf8 {
  std::size_t offset = 0;  // of the first such byte, in the request as given
  std::size_t bytes = 0;   // how many such bytes the string holds
  unsigned char first = 0;
  std::size_t parameter = 0;  // 1 for the first parameter; 0 when in none of them
  std::string name;           // that parameter's name as decoded
  bool in_name = false;       // in the parameter's name rather than its value
};

// A parameter whose name the tool does not read, and so ignores.
struct UnknownName {
  std::size_t parameter = 0;  // 1 for the first
  std::string name;           // as decoded
  std::string nearest;        // the name the tool reads that is closest to it
};

// A name given more than once: the last one counts.
struct RepeatedName {
  std::string name;  // one of the eight
  std::size_t times = 0;
};

// One of the eight values as the tool would take it: a key is only said to be set or not, a
// body by its size, anything else by its value.
struct RequestValue {
  std::string name;  // "region", ..., "plain_content"
  bool set = false;
  std::optional<std::string> value;  // region, from, to, subject
  std::optional<std::size_t> bytes;  // html_content, plain_content
};

// The sizes of a send's first attempt.
struct WireSize {
  std::size_t head = 0;  // request line and headers, as the tool writes them
  std::size_t body = 0;  // the form body
};

struct RequestReport {
  std::string path;  // as given; "-" for standard input
  std::size_t bytes = 0;
  std::string encoding;  // "UTF-8", "UTF-8 with a byte-order mark", "UTF-16LE", ...
  // The reply line the tool writes (line feed included) when it stops before sending; "" when
  // the request passes every step before the send.
  std::string reply;
  std::string refusal;  // that reply's error text
  // The request was not UTF-8 without a byte-order mark: what follows is of its text converted
  // to that, and `converted_reply` is what the tool would answer to it.
  bool converted = false;
  std::string converted_reply;
  std::string region;  // the request's region as examined, "" for none
  std::vector<RequestValue> values;
  std::vector<NotUtf8> not_utf8;
  std::vector<UnknownName> unknown_names;
  std::vector<RepeatedName> repeated;
  std::size_t ignored_bytes = 0;      // after the first JSON value, bar the white space around them
  std::size_t content_bytes = 0;      // the subject and the bodies
  std::optional<WireSize> wire;       // only for a request that would be sent
  std::vector<std::string> warnings;  // what the tool would do without a word, in words
};

// The request document, whole: the file at `path`, or standard input for "-" (read to its end).
// Fails with the reason, e.g. "open x: No such file or directory".
Result<std::string> ReadRequestDocument(const std::string& path, platform::System& sys);

// Examines `document` as the tool would read it on standard input, against the configuration
// `sys` holds (its environment and files). Signs a first attempt to measure it, and sends
// nothing.
RequestReport ExamineRequest(std::string path, std::string_view document, platform::System& sys);

// The text report's lines for the request, without their line feeds; the report escapes each
// line for the terminal.
std::vector<std::string> RequestLines(const RequestReport& request);

// The request as one JSON object, at the writer's place.
void WriteRequestJson(Json& json, const RequestReport& request);

}  // namespace check
