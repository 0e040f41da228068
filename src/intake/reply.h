// The reply document: one compact JSON line on standard output.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace intake {

struct Output {
  std::optional<std::string> Result;  // "result": the success text, null on failure
  std::string Error;                  // "error": the failure text, "" on success
};

Output FailureOutput(const Error& error);
// "Email sent successfully. MessageId: " and the identifier.
Output SuccessOutput(std::string_view message_id);

// {"result":...,"error":"..."} and one line feed. Strings escape '"', '\\', control bytes,
// '<', '>', '&', U+2028 and U+2029, and each byte outside a valid UTF-8 sequence as \ufffd.
std::string FormatReply(const Output& output);

}  // namespace intake
