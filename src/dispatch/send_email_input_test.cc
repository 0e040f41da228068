/*
 * Pins down the SendEmail input from composing to form body. Requests are composed into an input,
 * and the input is then either written as a form and compared byte for byte, or stripped of chosen
 * members and handed to the check. A separate test compares data pointers to show that the bodies
 * are views into the request. The exact strings fix the order of the pairs, the escaping and the
 * order in which missing paths are named.
 */
#include "dispatch/send_email_input.h"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

// `To` holds two addresses in one string, so a composer that split it at the comma would show up
// as a second list entry. An empty `html` or `plain` stands for a request without that body.
SendRequest Request(std::string html, std::string plain) {
  return SendRequest{.Region = "eu-west-1",
                     .AccessKey = "AK",
                     .SecretKey = "SK",
                     .From = "sender@example.com",
                     .To = "a@example.com, b@example.org",
                     .Subject = "Hello world",
                     .HtmlContent = std::move(html),
                     .PlainContent = std::move(plain)};
}

// Gathers the bytes that form encoding can get wrong: multi-byte UTF-8, reserved punctuation,
// control bytes and a byte that is not valid UTF-8.
SendRequest Unusual() {
  SendRequest request;
  request.From = "Jörg <j@example.com>";
  request.To = "x+tag@example.com";
  // The expected form turns the blanks here into "+" and the literal "+" into "%2B", while "-",
  // "_", "." and "~" stay as they are.
  request.Subject = "Grüße ✓ a+b=c&d;e/f?g#h*'()!$,:@[]-_.~";
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would end after "nul", 3 bytes instead of 10.
  request.PlainContent = std::string("nul\0tab\t\x7f\xff", 10);
  return request;
}

TEST(BuildSendEmailForm, WritesTheBodyByteForByte) {
  struct Case {
    const char* name;
    SendRequest request;
    const char* want;
  };
  // The pairs stand in byte order of their paths, so Charset comes before Data, Html before Text,
  // and Version last. A body the request lacks leaves out both of its pairs, not just the Data.
  const Case cases[] = {
      {"both bodies, To with a comma as one entry",
       Request("<p>Hi & bye</p>", "Hi\r\nthere ~ 100%"),
       "Action=SendEmail"
       "&Destination.ToAddresses.member.1=a%40example.com%2C+b%40example.org"
       "&Message.Body.Html.Charset=UTF-8"
       "&Message.Body.Html.Data=%3Cp%3EHi+%26+bye%3C%2Fp%3E"
       "&Message.Body.Text.Charset=UTF-8"
       "&Message.Body.Text.Data=Hi%0D%0Athere+~+100%25"
       "&Message.Subject.Charset=UTF-8"
       "&Message.Subject.Data=Hello+world"
       "&Source=sender%40example.com"
       "&Version=2010-12-01"},
      {"html only", Request("<b>x</b>", ""),
       "Action=SendEmail"
       "&Destination.ToAddresses.member.1=a%40example.com%2C+b%40example.org"
       "&Message.Body.Html.Charset=UTF-8"
       "&Message.Body.Html.Data=%3Cb%3Ex%3C%2Fb%3E"
       "&Message.Subject.Charset=UTF-8"
       "&Message.Subject.Data=Hello+world"
       "&Source=sender%40example.com"
       "&Version=2010-12-01"},
      {"text only", Request("", "plain"),
       "Action=SendEmail"
       "&Destination.ToAddresses.member.1=a%40example.com%2C+b%40example.org"
       "&Message.Body.Text.Charset=UTF-8"
       "&Message.Body.Text.Data=plain"
       "&Message.Subject.Charset=UTF-8"
       "&Message.Subject.Data=Hello+world"
       "&Source=sender%40example.com"
       "&Version=2010-12-01"},
      {"non-ASCII and reserved characters", Unusual(),
       "Action=SendEmail"
       "&Destination.ToAddresses.member.1=x%2Btag%40example.com"
       "&Message.Body.Text.Charset=UTF-8"
       "&Message.Body.Text.Data=nul%00tab%09%7F%FF"
       "&Message.Subject.Charset=UTF-8"
       "&Message.Subject.Data=Gr%C3%BC%C3%9Fe+%E2%9C%93+"
       "a%2Bb%3Dc%26d%3Be%2Ff%3Fg%23h%2A%27%28%29%21%24%2C%3A%40%5B%5D-_.~"
       "&Source=J%C3%B6rg+%3Cj%40example.com%3E"
       "&Version=2010-12-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildSendEmailForm(ComposeSendEmail(c.request)), c.want);
  }
}

// Equal data pointers prove that nothing was copied; comparing the texts would pass for a copy
// too. At 1 << 20 bytes (1 MiB) each, the bodies are also far beyond any small-string buffer.
TEST(ComposeSendEmail, PointsIntoTheRequestInsteadOfCopying) {
  const SendRequest request = Request(std::string(1 << 20, 'h'), std::string(1 << 20, 't'));
  const SendEmailInput input = ComposeSendEmail(request);
  // These must hold before the next lines reach through the optionals, since dereferencing an
  // empty one is undefined.
  ASSERT_TRUE(input.Message && input.Message->Body && input.Message->Body->Html &&
              input.Message->Body->Text);
  EXPECT_EQ(input.Message->Body->Html->Data->data(), request.HtmlContent.data());
  EXPECT_EQ(input.Message->Body->Text->Data->data(), request.PlainContent.data());
  ASSERT_TRUE(input.Destination);
  ASSERT_EQ(input.Destination->ToAddresses.size(), 1u);
  EXPECT_EQ(input.Destination->ToAddresses[0], "a@example.com, b@example.org");
}

TEST(CheckSendEmailInput, NamesTheMissingMembers) {
  auto composed = [] { return ComposeSendEmail(Request("h", "t")); };
  struct Case {
    const char* name;
    SendEmailInput input;
    const char* want;  // nullptr: passes
  };
  SendEmailInput no_source = composed();
  no_source.Source.reset();
  // With Message gone, the check is expected to name the parent alone and not Message.Subject or
  // Message.Body below it.
  SendEmailInput no_destination_no_message = composed();
  no_destination_no_message.Destination.reset();
  no_destination_no_message.Message.reset();
  SendEmailInput no_subject = composed();
  no_subject.Message->Subject.reset();
  // Three members missing at different depths show that the check goes on after the first one and
  // switches to the plural "members:" wording.
  SendEmailInput no_data = composed();
  no_data.Message->Subject->Data.reset();
  no_data.Message->Body->Html->Data.reset();
  no_data.Message->Body->Text->Data.reset();
  SendEmailInput no_body = composed();
  no_body.Message->Body.reset();
  SendEmailInput no_charset = composed();
  no_charset.Message->Subject->Charset.reset();

  // An empty request still passes because presence is what counts: its Source is set to "", its
  // Body is set, and neither Html nor Text is there to need a Data.
  const Case cases[] = {
      {"composed from a complete request", composed(), nullptr},
      {"composed from an empty request", ComposeSendEmail(SendRequest{}), nullptr},
      {"charset is optional", no_charset, nullptr},
      {"no source", no_source, "missing required member: Source"},
      {"no destination, no message", no_destination_no_message,
       "missing required members: Destination, Message"},
      {"no subject", no_subject, "missing required member: Message.Subject"},
      {"no data anywhere", no_data,
       "missing required members: Message.Subject.Data, Message.Body.Html.Data, "
       "Message.Body.Text.Data"},
      {"no body", no_body, "missing required member: Message.Body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = CheckSendEmailInput(c.input);
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so `error()` is not called
      // on a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().text;
    } else {
      // Stops here on an unexpected pass, because the next line may read the error only if there
      // is one.
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text, c.want);
    }
  }
}

}  // namespace
}  // namespace dispatch
