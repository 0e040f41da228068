/*
 * Builds the outcome of a run, with either a result or an error text, and formats it as one JSON
 * line.
 */
#include "intake/reply.h"

#include "common/json_string.h"

namespace intake {

Output FailureOutput(const Error& error) { return Output{std::nullopt, error.text}; }

Output SuccessOutput(std::string_view message_id) {
  return Output{"Email sent successfully. MessageId: " + std::string(message_id), ""};
}

std::string FormatReply(const Output& output) {
  std::string reply;
  // Fixed text and quotes take at most 25 bytes, so 32 is enough unless escaping lengthens a
  // string.
  reply.reserve(32 + output.Error.size() + (output.Result ? output.Result->size() : 4));
  reply += "{\"result\":";
  if (output.Result) {
    AppendJsonString(reply, *output.Result);
  } else {
    reply += "null";
  }
  reply += ",\"error\":";
  AppendJsonString(reply, output.Error);
  reply += "}\n";
  return reply;
}

}  // namespace intake
