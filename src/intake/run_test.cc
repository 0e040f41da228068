#include "intake/run.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"

namespace intake {
namespace {

std::string Fixture(const char* name) {
  std::ifstream in(std::string(SES_SOURCE_DIR) + "/tests/fixtures/intake/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string FailureLine(const std::string& error) {
  return "{\"result\":null,\"error\":\"" + error + "\"}\n";
}

TEST(Run, WritesExactlyOneReplyLine) {
  struct Case {
    const char* name;
    std::string stdin_data;
    std::string want;
  };
  const Case cases[] = {
      {"complete request", Fixture("complete.json"),
       "{\"result\":\"Email sent successfully. MessageId: m-1\",\"error\":\"\"}\n"},
      {"blank subject, CRLF lines, names in other cases", Fixture("crlf_blank_subject.json"),
       FailureLine("subject is required")},
      {"invalid bytes are values, not blanks", Fixture("invalid_utf8.json"),
       FailureLine("content (plain or html) is required")},
      {"byte-order mark", Fixture("bom.json"),
       FailureLine(
           "failed to decode input: invalid character '\xC3\xAF' looking for beginning of value")},
      {"document followed by garbage", Fixture("trailing_garbage.json"),
       FailureLine("access_key and secret_key are required")},
      {"cut off", Fixture("cut_off.json"), FailureLine("failed to decode input: unexpected EOF")},
      {"empty input", "", FailureLine("failed to decode input: EOF")},
      {"blank input", " \n\t\r\n", FailureLine("failed to decode input: EOF")},
      {"top-level null", "null", FailureLine("region is required")},
      {"empty params", "{\"params\":[]}", FailureLine("region is required")},
      {"number as a value", R"({"params":[{"inputname":"to","compvalue":5}]})",
       FailureLine("failed to decode input: json: cannot unmarshal number into params.compvalue of "
                   "type string")},
      {"control byte shown escaped", "\x01",
       FailureLine(
           "failed to decode input: invalid character '\\\\x01' looking for beginning of value")},
      {"less-than in a decode error", "<html>",
       FailureLine(
           "failed to decode input: invalid character '\\u003c' looking for beginning of value")},
      {"later blank recipient wins",
       R"({"params":[{"inputname":"region","compvalue":"r"},{"inputname":"access_key","compvalue":"a"},)"
       R"({"inputname":"secret_key","compvalue":"s"},{"inputname":"from","compvalue":"f"},)"
       R"({"inputname":"to","compvalue":"t"},{"inputname":"to","compvalue":"  "}]})",
       FailureLine("to is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    sys.env = {{"AWS_REGION", "us-west-2"}, {"AWS_ACCESS_KEY_ID", "AKENV"}};
    sys.stdin_data = c.stdin_data;
    sys.stdin_chunk = 16;
    // Nothing leaves the process: the send goes to a scripted transport.
    fakes::FakeTransport transport;
    transport.script = {fakes::Answer(
        200, "<R><SendEmailResult><MessageId>m-1</MessageId></SendEmailResult></R>")};
    intake::Run(
        sys,
        [&](const platform::TransportSettings&) {
          return std::make_unique<fakes::ForwardingTransport>(transport);
        },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(sys.stdout_data, c.want);
    EXPECT_EQ(sys.stdout_writes, 1);
    EXPECT_EQ(sys.stderr_data, "");
  }
}

}  // namespace
}  // namespace intake
