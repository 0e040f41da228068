// Reading SES answers: the message identifier of a success, the code, message and request
// identifier of a failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dispatch {

// The layers in front of every failure to read a body as an answer.
inline constexpr std::string_view kUndecodedBody =
    "deserialization failed, failed to decode response body, ";

// kUndecodedBody, then "<element> node not found": the answer lacks an element it must have.
std::string MissingNode(std::string_view element);

// Reads the body of a success (status 2xx). The root's name is not checked; its child
// SendEmailResult, then that element's child MessageId, are found by name without regard to case
// (a namespace prefix is ignored) and other elements are skipped.
// - the identifier: the text of MessageId, "" for an empty element;
// - nullopt: SendEmailResult has no MessageId element, or the body is empty (white space only);
// - error: "deserialization failed, failed to decode response body, SendEmailResult node not
//   found", or the same words ending in the parser's description of a body that is not XML.
Result<std::optional<std::string>> ReadMessageId(std::string_view body);

// What a failure answer says, for the reply and for the retry policy.
struct ServiceError {
  std::string code;        // Error/Code; "UnknownError" when empty or absent
  std::string message;     // Error/Message; "UnknownError" when empty or absent
  std::string request_id;  // the headers' identifier when given, else the body's RequestId
  // "<Code>: <message>" for the five codes SES defines for SendEmail (compared without regard to
  // case; the message as the body has it, possibly empty), else "api error <code>: <message>".
  std::string text;
};

// Reads the body of a failure (any other status). The root's name is not checked; the code and
// message are Error/Code and Error/Message, the request identifier the root's child RequestId.
// An empty body (white space only) is not an error: every field is then empty or
// "UnknownError". `header_request_id` is X-Amzn-Requestid, else X-Amz-RequestId, of the answer;
// when not empty it replaces the body's identifier. Fails with "error while deserializing xml
// error response: <parser's description>" for a body that is not XML.
Result<ServiceError> ReadServiceError(std::string_view body, std::string_view header_request_id);

}  // namespace dispatch
