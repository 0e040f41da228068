/*
 * Turns a response body into a message identifier or a description of a service error. Both
 * readers treat a blank body as a valid answer without details, parse anything else into an
 * element tree and walk it with FindChild. The success path matches names without regard to case,
 * the failure path exactly. Only unparsable XML or a missing SendEmailResult makes a reader fail.
 */
#include "dispatch/response_xml.h"

#include <algorithm>
#include <array>

#include "common/ascii.h"
#include "platform/xml.h"

namespace dispatch {
namespace {

using platform::XmlElement;

constexpr std::array<std::string_view, 5> kSendEmailErrorCodes = {
    "AccountSendingPausedException",
    "ConfigurationSetDoesNotExist",
    "ConfigurationSetSendingPausedException",
    "MailFromDomainNotVerifiedException",
    "MessageRejected",
};

bool IsBlankBody(std::string_view body) {
  return std::all_of(body.begin(), body.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// The name without a namespace prefix.
std::string_view LocalName(std::string_view name) {
  std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Returns the first match among the direct children. A null parent gives null, so lookups can be
// chained: without an Error element, Code and Message come out null and TextOf turns them into
// empty strings.
const XmlElement* FindChild(const XmlElement* parent, std::string_view name, bool ignore_case) {
  if (parent == nullptr) return nullptr;
  for (const XmlElement& child : parent->children) {
    std::string_view local = LocalName(child.name);
    if (ignore_case ? EqualsIgnoringAsciiCase(local, name) : local == name) return &child;
  }
  return nullptr;
}

std::string TextOf(const XmlElement* element) { return element ? element->text : std::string(); }

}  // namespace

std::string MissingNode(std::string_view element) {
  return std::string(kUndecodedBody).append(element).append(" node not found");
}

Result<std::optional<std::string>> ReadMessageId(std::string_view body) {
  if (IsBlankBody(body)) return std::optional<std::string>();
  Result<XmlElement> root = platform::ParseXml(body);
  if (!root) return Fail(std::string(kUndecodedBody) + root.error().text);
  const XmlElement* result = FindChild(&*root, "SendEmailResult", true);
  if (result == nullptr) return Fail(MissingNode("SendEmailResult"));
  const XmlElement* id = FindChild(result, "MessageId", true);
  // No element and an empty element stay distinct: nullopt here, "" below.
  if (id == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(id->text);
}

Result<ServiceError> ReadServiceError(std::string_view body, std::string_view header_request_id) {
  ServiceError error;
  std::string body_message;
  if (!IsBlankBody(body)) {
    Result<XmlElement> root = platform::ParseXml(body);
    if (!root) return Fail("error while deserializing xml error response: " + root.error().text);
    const XmlElement* detail = FindChild(&*root, "Error", false);
    error.code = TextOf(FindChild(detail, "Code", false));
    body_message = TextOf(FindChild(detail, "Message", false));
    error.request_id = TextOf(FindChild(&*root, "RequestId", false));
  }
  if (!header_request_id.empty()) error.request_id = header_request_id;
  if (error.code.empty()) error.code = "UnknownError";
  // The default goes only into message; body_message stays as read, because the text of a known
  // code uses it even when empty.
  error.message = body_message.empty() ? "UnknownError" : body_message;

  for (std::string_view known : kSendEmailErrorCodes) {
    if (EqualsIgnoringAsciiCase(error.code, known)) {
      // The listed spelling goes into the text, while error.code keeps the body's:
      // "messagerejected" with message "m" gives "MessageRejected: m".
      error.text = std::string(known) + ": " + body_message;
      return error;
    }
  }
  error.text = "api error " + error.code + ": " + error.message;
  return error;
}

}  // namespace dispatch
