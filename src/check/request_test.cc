/*
 * Checks the examination against the real run of the tool and against fixed expectations. The
 * first test feeds each document to both intake::Run and ExamineRequest and compares the replies,
 * so the two cannot drift apart unnoticed in the cases listed. The others fix the detected
 * encodings, the places of bad bytes, the hints about names, the wire size and the reading of the
 * document. Fake system and transport objects stand in for the environment, files, standard
 * streams and network.
 */
#include "check/request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"
#include "fakes/fixture_file.h"
#include "intake/run.h"

namespace check {
namespace {

// A request with every value, its parameters in order; `extra` goes after them.
std::string Complete(std::string_view subject = "Hello", std::string_view extra = "") {
  // Both arguments go in unescaped, so a test can plant raw bytes, and `extra` has to bring its
  // own leading comma. The subject is parameter 6 and plain_content 7, which makes the first
  // parameter in `extra` number 8; tests below count on these positions.
  return std::string(R"({"params":[{"inputname":"region","compvalue":"eu-west-1"},)"
                     R"({"inputname":"access_key","compvalue":"AKIDCHECKEDKEY"},)"
                     R"({"inputname":"secret_key","compvalue":"wJalrXUtnFEMIsecretvalue"},)"
                     R"({"inputname":"from","compvalue":"a@example.com"},)"
                     R"({"inputname":"to","compvalue":"b@example.org"},)"
                     R"({"inputname":"subject","compvalue":")") +
         std::string(subject) + R"("},{"inputname":"plain_content","compvalue":"Hi"})" +
         std::string(extra) + "]}";
}

// What the tool itself writes for `document` with the variables `env`, and whether it got as
// far as sending (to a transport that answers nothing).
std::pair<std::string, bool> ToolReply(const std::string& document,
                                       const std::map<std::string, std::string, std::less<>>& env) {
  fakes::FakeSystem sys;
  sys.env = env;
  sys.stdin_data = document;
  fakes::FakeTransport transport;
  intake::Run(
      sys,
      [&](const http::TransportSettings&) {
        // Run gets a wrapper of its own, while the requests are recorded in the local `transport`,
        // where they can still be looked at after Run returns.
        return std::make_unique<fakes::ForwardingTransport>(transport);
      },
      [] { return std::optional<std::string>(); });
  return {sys.stdout_data, !transport.sent.empty()};
}

TEST(ExamineRequest, GivesTheReplyTheToolStopsWith) {
  struct Case {
    const char* name;
    std::string document;
    std::map<std::string, std::string, std::less<>> env;
  };
  // The cases stop at different steps: decoding, the request checks, loading the configuration and
  // building the attempt. The complete ones pass them all. The UTF-16 text gives its length of 6,
  // since its zero bytes would otherwise end the string early.
  const Case cases[] = {
      {"complete", Complete(), {}},
      {"complete, then more", Complete() + " {\"params\":", {}},
      {"empty", "", {}},
      {"byte-order mark", fakes::FixtureFile("intake/bom.json"), {}},
      {"UTF-16LE with its mark", std::string("\xFF\xFE{\0}\0", 6), {}},
      {"cut off", fakes::FixtureFile("intake/cut_off.json"), {}},
      {"a number for a value", R"({"params":[{"inputname":"to","compvalue":5}]})", {}},
      {"no recipient", R"({"params":[{"inputname":"region","compvalue":"r"}]})", {}},
      {"a blank subject", Complete(" \t"), {}},
      {"bytes that are not UTF-8 in the keys' places",
       fakes::FixtureFile("intake/invalid_utf8.json"),
       {}},
      {"a configuration that does not load", Complete(), {{"AWS_MAX_ATTEMPTS", "many"}}},
      {"an endpoint the rules refuse",
       Complete(),
       {{"AWS_USE_FIPS_ENDPOINT", "true"}, {"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [reply, sent] = ToolReply(c.document, c.env);
    fakes::FakeSystem sys;
    sys.env = c.env;
    const RequestReport report = ExamineRequest("request.json", c.document, sys);
    // Once the tool has got as far as sending, its reply tells of the silent transport, which the
    // examination never meets; an empty reply is expected then.
    EXPECT_EQ(report.reply, sent ? "" : reply);
    EXPECT_EQ(report.refusal.empty(), sent);
    // Examining a document must not write to the streams, as the caller owns the output.
    EXPECT_EQ(sys.stdout_data + sys.stderr_data, "");
  }
}

TEST(ExamineRequest, ReadsOtherEncodingsAsTheHostMeantThem) {
  const std::string text = R"({"params":[{"inputname":"region","compvalue":"eu-west-1"}]})";
  auto utf16 = [&](bool little_endian) {
    std::string bytes;
    // Enough for ASCII text only: each character becomes one unit whose other byte is zero.
    for (char c : text) bytes += little_endian ? std::string{c, '\0'} : std::string{'\0', c};
    return bytes;
  };
  struct Case {
    const char* name;
    std::string document;
    std::string encoding;
    std::string reply;
  };
  const std::string reply_start =
      "{\"result\":null,\"error\":\"failed to decode input: invalid character ";
  // The reply quotes the offending byte as the character with that number, so the mark's first
  // byte EF appears as U+00EF, written C3 AF in UTF-8. Without a mark, little-endian text gets
  // past "{" and fails at the zero after it, while big-endian text fails on its very first byte.
  const Case cases[] = {
      {"UTF-8", text, "UTF-8",
       "{\"result\":null,\"error\":\"access_key and secret_key are required\"}\n"},
      {"a byte-order mark", "\xEF\xBB\xBF" + text, "UTF-8 with a byte-order mark",
       reply_start + "'\xC3\xAF' looking for beginning of value\"}\n"},
      {"UTF-16LE with its mark", "\xFF\xFE" + utf16(true), "UTF-16LE with a byte-order mark",
       reply_start + "'\xC3\xBF' looking for beginning of value\"}\n"},
      {"UTF-16BE with its mark", "\xFE\xFF" + utf16(false), "UTF-16BE with a byte-order mark",
       reply_start + "'\xC3\xBE' looking for beginning of value\"}\n"},
      {"UTF-16LE", utf16(true), "UTF-16LE",
       reply_start + "'\\\\x00' looking for beginning of object key string\"}\n"},
      {"UTF-16BE", utf16(false), "UTF-16BE",
       reply_start + "'\\\\x00' looking for beginning of value\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    const RequestReport report = ExamineRequest("r", c.document, sys);
    EXPECT_EQ(report.encoding, c.encoding);
    EXPECT_EQ(report.reply, c.reply);
    EXPECT_EQ(report.converted, c.encoding != "UTF-8");
    // All the converted texts are the same JSON, so each must get the reply that the plain UTF-8
    // case gets directly.
    EXPECT_EQ(report.converted_reply,
              report.converted ? "{\"result\":null,\"error\":\"access_key and secret_key are "
                                 "required\"}\n"
                               : "");
    // The region can be found in the UTF-16 cases only if the values come from the second pass.
    EXPECT_EQ(report.region, "eu-west-1");
  }
}

TEST(ExamineRequest, PlacesBytesThatAreNotUtf8) {
  // What is expected of one NotUtf8 entry, without the name; the tables fill it by position, so
  // the order of the members matters.
  struct Run {
    std::size_t offset, bytes;
    unsigned char first;
    std::size_t parameter;
    bool in_name;
  };
  struct Case {
    const char* name;
    std::string document;
    std::vector<Run> want;
  };
  // The literal is split before the "e" because a hex escape takes in every hex digit that
  // follows, and \xDFe would be read as one number.
  const std::string latin1 = Complete(
      "Gr\xE4\xDF"
      "e");  // the subject in ISO-8859-1
  // Offsets count bytes from 0. In the name case, {"params":[{ fills 0 to 11, "inputname": runs to
  // 23, the quote is 24 and "to" 25 and 26, which puts \xFF at 27. In the value, \x80 is at 44 and
  // \xC3 at 46, and both fall into one entry. C0 AF is an overlong form, so neither byte belongs
  // to a valid sequence and both count.
  const Case cases[] = {
      {"in a value", latin1, {{latin1.find('\xE4'), 2, 0xE4, 6, false}}},
      {"after a byte-order mark, counted in the file",
       "\xEF\xBB\xBF" + latin1,
       {{3 + latin1.find('\xE4'), 2, 0xE4, 6, false}}},
      {"in a name and in a value",
       "{\"params\":[{\"inputname\":\"to\xFF\",\"compvalue\":\"x\x80y\xC3\"}]}",
       {{27, 1, 0xFF, 1, true}, {44, 2, 0x80, 1, false}}},
      {"in a parameter without a name, and outside the parameters",
       "{\"params\":[{\"compvalue\":\"\xE4\"}],\"x\":\"\xE4\"}",
       {{25, 1, 0xE4, 1, false}, {35, 1, 0xE4, 0, false}}},
      {"in a request that does not decode",
       "{\"params\":\"\xE9\xE9\" 1}",
       {{11, 2, 0xE9, 0, false}}},
      {"valid UTF-8 of every length", Complete("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x93\xA7"), {}},
      {"a shortest-form rule broken",
       Complete("\xC0\xAF"),
       {{Complete().find("Hello"), 2, 0xC0, 6, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    const RequestReport report = ExamineRequest("r", c.document, sys);
    // An assertion that ends the test, since the loop below indexes both lists by the expected
    // size.
    ASSERT_EQ(report.not_utf8.size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(report.not_utf8[i].offset, c.want[i].offset) << i;
      EXPECT_EQ(report.not_utf8[i].bytes, c.want[i].bytes) << i;
      EXPECT_EQ(report.not_utf8[i].first, c.want[i].first) << i;
      EXPECT_EQ(report.not_utf8[i].parameter, c.want[i].parameter) << i;
      EXPECT_EQ(report.not_utf8[i].in_name, c.want[i].in_name) << i;
    }
  }
  fakes::FakeSystem sys;
  EXPECT_EQ(ExamineRequest("r", latin1, sys).warnings,
            std::vector<std::string>{"2 bytes in the value of parameter 6 (\"subject\") are not "
                                     "UTF-8, the first at offset " +
                                     std::to_string(latin1.find('\xE4')) +
                                     " (0xE4): the tool reads each as U+FFFD (\xEF\xBF\xBD)"});
}

TEST(ExamineRequest, NamesWhatTheToolWouldIgnoreWithoutAWord) {
  struct Case {
    const char* name;
    std::string misspelt;
    std::string nearest;
  };
  // Each name is one the tool does not read, with the nearest name expected for it. "secret" shows
  // that a hint is given even when whole parts of the name are missing.
  const Case cases[] = {
      {"two letters swapped", "html_contnet", "html_content"},
      {"a letter missing, in capitals", "SUBJET", "subject"},
      {"a letter too many", "too", "to"},
      {"a neighbour swapped", "form", "from"},
      {"a blank after it", "region ", "region"},
      {"a dash for the underscore", "plain-content", "plain_content"},
      {"another word", "secret", "secret_key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    // The added parameter comes eighth, after the seven that make a request complete, so the
    // request still passes the checks and the reply stays empty.
    const RequestReport report = ExamineRequest(
        "r", Complete("Hello", ",{\"inputname\":\"" + c.misspelt + "\",\"compvalue\":\"x\"}"), sys);
    ASSERT_EQ(report.unknown_names.size(), 1u);
    EXPECT_EQ(report.unknown_names[0].parameter, 8u);
    EXPECT_EQ(report.unknown_names[0].name, c.misspelt);
    EXPECT_EQ(report.unknown_names[0].nearest, c.nearest);
    EXPECT_EQ(report.reply, "");  // the tool would send all the same
  }

  fakes::FakeSystem sys;
  // "TO" counts as a second "to", and its blank value wins over the good address given earlier,
  // hence the refusal below. The warning uses the table's spelling. Of the text after the JSON
  // value only "{}" counts, 2 bytes, since the white space around it is trimmed.
  const RequestReport report = ExamineRequest(
      "r", Complete("Hello", ",{\"inputname\":\"TO\",\"compvalue\":\" \"}") + "\n{}\r\n", sys);
  EXPECT_EQ(report.warnings,
            (std::vector<std::string>{
                "to is given 2 times: the tool takes the last one, even when it is blank",
                "2 bytes after the request's JSON value are ignored"}));
  EXPECT_EQ(report.refusal, "to is required");
}

TEST(ExamineRequest, ShowsNoKeyAndMeasuresTheSend) {
  fakes::FakeSystem sys;
  const RequestReport report = ExamineRequest("request.json", Complete(), sys);
  ASSERT_TRUE(report.wire.has_value());
  // Action, Version, Source, one destination, subject and text body with their charsets.
  EXPECT_EQ(report.wire->body,
            std::string_view("Action=SendEmail&Destination.ToAddresses.member.1=b%40example.org"
                             "&Message.Body.Text.Charset=UTF-8&Message.Body.Text.Data=Hi"
                             "&Message.Subject.Charset=UTF-8&Message.Subject.Data=Hello"
                             "&Source=a%40example.com&Version=2010-12-01")
                .size());
  EXPECT_GT(report.wire->head, 500u);  // signed headers and the user agent
  // "Hello" and "Hi", 5 + 2 bytes.
  EXPECT_EQ(report.content_bytes, 7u);

  Json json;
  WriteRequestJson(json, report);
  std::string written = json.Take();
  // The text lines are appended to the JSON so that a single search covers both forms of the
  // report.
  for (const std::string& line : RequestLines(report)) written += line + "\n";
  // The beginnings of the keys are searched for as well, so a shortened key would also be caught.
  for (const char* secret : {"AKIDCHECKEDKEY", "AKID", "wJalrXUtnFEMIsecretvalue", "wJalr"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(written.find("\"access_key\":{\"set\":true}"), std::string::npos) << written;
  // Also fixes the column: 2 spaces, 10 letters and 12 spaces of padding put the value at 24.
  EXPECT_NE(written.find("  access_key            present\n"), std::string::npos) << written;
}

TEST(ExamineRequest, SaysWhenTheSendOutgrowsTheServiceLimit) {
  std::string accents;
  // 1,700,000 characters of two bytes make 3,400,000 bytes, and percent-encoding triples them to
  // 10,200,000. The raw content stays far below the limit, so only the encoded size can set off
  // the warning.
  for (int i = 0; i < 1'700'000; ++i) accents += "\xC3\xA9";  // each byte goes out as three
  fakes::FakeSystem sys;
  const RequestReport report = ExamineRequest("r", Complete(accents), sys);
  ASSERT_TRUE(report.wire.has_value());
  EXPECT_EQ(report.content_bytes, 3'400'002u);
  EXPECT_EQ(report.warnings, std::vector<std::string>{
                                 "the POST's form body is " + std::to_string(report.wire->body) +
                                 " bytes (the subject and the bodies: 3400002 bytes): more "
                                 "than the 10 MB the service documents for one message, "
                                 "which it may refuse"});
  EXPECT_GT(report.wire->body, 3 * 3'400'000u);
}

TEST(ReadRequestDocument, ReadsAFileOrStandardInputWhole) {
  fakes::FakeSystem sys;
  sys.files["/r.json"] = "{}";
  // 200,002 bytes are more than three chunks of 64 KiB, so the loop has to join several reads, and
  // the braces at the end show that the tail is not lost.
  sys.stdin_data = std::string(200000, ' ') + "{}";
  sys.stdin_chunk = 4096;
  EXPECT_EQ(ReadRequestDocument("/r.json", sys).value_or("(failed)"), "{}");
  EXPECT_EQ(ReadRequestDocument("-", sys).value_or("(failed)"), sys.stdin_data);
  Result<std::string> missing = ReadRequestDocument("/none.json", sys);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "open /none.json: no such file or directory");
  // Standard input is no terminal here, so no prompt may have been written.
  EXPECT_EQ(sys.stderr_data, "");
}

}  // namespace
}  // namespace check
