// The SendEmail input: the members the tool sets, composed from a SendRequest, checked for
// presence and written as the form body of the call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/send_request.h"
#include "dispatch/query_form.h"

namespace dispatch {

// The SES types of the input. Texts are views into the SendRequest the input was composed from
// (or into constants), so the message bodies are never copied.
namespace ses {

struct Content {
  std::optional<std::string_view> Data;
  std::optional<std::string_view> Charset;
};

struct Body {
  std::optional<ses::Content> Html;
  std::optional<ses::Content> Text;
};

struct Message {
  std::optional<ses::Content> Subject;
  std::optional<ses::Body> Body;
};

struct Destination {
  std::vector<std::string_view> ToAddresses;
};

}  // namespace ses

struct SendEmailInput {
  std::optional<std::string_view> Source;
  std::optional<ses::Destination> Destination;
  std::optional<ses::Message> Message;
};

// Composes the input: Source, one ToAddresses entry (`To` unchanged, never split), the Subject,
// and an Html and a Text body only when the request has that content, every charset "UTF-8".
// The input points into `request`, which must outlive it.
SendEmailInput ComposeSendEmail(const SendRequest& request);

// Checks that Source, Destination, Message, Message.Subject, Message.Body and the Data of every
// content block present are set (set, not necessarily non-empty). Fails with "missing required
// member: <path>" or "missing required members: <path>, <path>, ...", paths in the order above
// (e.g. "Message.Body.Html.Data"). A composed input always passes.
Result<void> CheckSendEmailInput(const SendEmailInput& input);

// The form of the call: Action=SendEmail, Version=2010-12-01 and one pair for each set member
// under its dotted path, list entries as member.1, member.2, ...; see QueryForm. The form views
// the input's texts.
QueryForm SendEmailForm(const SendEmailInput& input);

// The form body of the call, held whole: SendEmailForm(input).Encode().
std::string BuildSendEmailForm(const SendEmailInput& input);

}  // namespace dispatch
