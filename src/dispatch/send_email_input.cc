/*
 * Turns a SendRequest into the form fields of the SendEmail call in three steps: compose an input
 * of views, check that the required members are set, then flatten it into dotted-path pairs. The
 * check belongs before the form, because the form silently leaves out unset members.
 */
#include "dispatch/send_email_input.h"

namespace dispatch {
namespace {

constexpr std::string_view kCharset = "UTF-8";

// Data is set even when the text is empty, so an empty subject still passes the presence check.
ses::Content Utf8(std::string_view data) { return ses::Content{.Data = data, .Charset = kCharset}; }

void AddContent(QueryForm& form, const std::string& path,
                const std::optional<ses::Content>& content) {
  if (!content) return;
  if (content->Charset) form.Add(path + ".Charset", *content->Charset);
  if (content->Data) form.Add(path + ".Data", *content->Data);
}

}  // namespace

// The body is set even when both contents are empty; such a request passes the check and its form
// has no Message.Body pairs.
SendEmailInput ComposeSendEmail(const SendRequest& request) {
  SendEmailInput input;
  input.Source = request.From;
  input.Destination = ses::Destination{.ToAddresses = {request.To}};
  ses::Body body;
  if (!request.HtmlContent.empty()) body.Html = Utf8(request.HtmlContent);
  if (!request.PlainContent.empty()) body.Text = Utf8(request.PlainContent);
  input.Message = ses::Message{.Subject = Utf8(request.Subject), .Body = body};
  return input;
}

// Gathers every gap before failing, but an unset parent hides its children: an input with only
// Source yields "missing required members: Destination, Message".
Result<void> CheckSendEmailInput(const SendEmailInput& input) {
  std::vector<std::string_view> missing;
  if (!input.Source) missing.push_back("Source");
  if (!input.Destination) missing.push_back("Destination");
  if (!input.Message) {
    missing.push_back("Message");
  } else {
    const ses::Message& message = *input.Message;
    if (!message.Subject) {
      missing.push_back("Message.Subject");
    } else if (!message.Subject->Data) {
      missing.push_back("Message.Subject.Data");
    }
    if (!message.Body) {
      missing.push_back("Message.Body");
    } else {
      // Html and Text may both be absent; only a block that is there without Data counts as
      // missing.
      if (message.Body->Html && !message.Body->Html->Data)
        missing.push_back("Message.Body.Html.Data");
      if (message.Body->Text && !message.Body->Text->Data)
        missing.push_back("Message.Body.Text.Data");
    }
  }
  if (missing.empty()) return {};
  std::string text =
      missing.size() == 1 ? "missing required member: " : "missing required members: ";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  return Fail(std::move(text));
}

QueryForm SendEmailForm(const SendEmailInput& input) {
  QueryForm form;
  form.Add("Action", "SendEmail");
  form.Add("Version", "2010-12-01");
  if (input.Source) form.Add("Source", *input.Source);
  if (input.Destination) {
    const std::vector<std::string_view>& to = input.Destination->ToAddresses;
    for (std::size_t i = 0; i < to.size(); ++i) {
      // The index starts at 0 but the wire names at 1, so the first address goes under member.1.
      form.Add("Destination.ToAddresses.member." + std::to_string(i + 1), to[i]);
    }
  }
  if (input.Message) {
    AddContent(form, "Message.Subject", input.Message->Subject);
    if (input.Message->Body) {
      AddContent(form, "Message.Body.Html", input.Message->Body->Html);
      AddContent(form, "Message.Body.Text", input.Message->Body->Text);
    }
  }
  return form;
}

// The temporary form lives until Encode has returned, and the resulting string owns its
// characters, so it may outlive the input.
std::string BuildSendEmailForm(const SendEmailInput& input) {
  return SendEmailForm(input).Encode();
}

}  // namespace dispatch
