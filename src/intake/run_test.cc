#include "intake/run.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "fakes/fake_system.h"
#include "fakes/fake_transport.h"
#include "fakes/fixture_file.h"

namespace intake {
namespace {

std::string Fixture(const std::string& name) { return fakes::FixtureFile("intake/" + name); }

// The text goes in unescaped, so a row whose error holds a backslash or '<' must spell the JSON
// escape itself.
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
    transport.script = {
        fakes::Answer(200, "<R><SendEmailResult><MessageId>m-1</MessageId></SendEmailResult></R>")};
    intake::Run(
        sys,
        [&](const http::TransportSettings&) {
          return std::make_unique<fakes::ForwardingTransport>(transport);
        },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(sys.stdout_data, c.want);
    EXPECT_EQ(sys.stdout_writes, 1);
    EXPECT_EQ(sys.stderr_data, "");
  }
}

// A person at a terminal is told what the tool waits for, on standard error and before it
// reads; a host, whose standard input is a pipe, sees nothing there. The reply is the same.
TEST(Run, TellsAPersonAtATerminalWhatItWaitsFor) {
  const std::string hint =
      std::string("ses-send ") + SES_SEND_VERSION +
      ": reading one JSON request from standard input; end it with Ctrl-D (Ctrl-Z, Enter on "
      "Windows). See man ses-send.\n";
  struct Case {
    const char* name;
    bool terminal;
    std::string stdin_data;
    std::string want_stderr;
    std::string want_stdout;
  };
  const Case cases[] = {
      {"a terminal, a request", true, "{}", hint, FailureLine("region is required")},
      {"a terminal, end of input at once", true, "", hint,
       FailureLine("failed to decode input: EOF")},
      {"a pipe", false, "{}", "", FailureLine("region is required")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hint must be out before the first read: the person types only after seeing it.
    struct WatchedSystem : fakes::FakeSystem {
      std::string stderr_at_first_read;
      bool read = false;
      Result<std::size_t> ReadStdin(std::span<char> buffer) override {
        if (!read) stderr_at_first_read = stderr_data;
        read = true;
        return FakeSystem::ReadStdin(buffer);
      }
    } sys;
    sys.stdin_terminal = c.terminal;
    sys.stdin_data = c.stdin_data;
    intake::Run(
        sys,
        [](const http::TransportSettings&) -> std::unique_ptr<http::Transport> {
          ADD_FAILURE() << "no send expected";
          return nullptr;
        },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(sys.stderr_at_first_read, c.want_stderr);
    EXPECT_EQ(sys.stderr_data, c.want_stderr);
    EXPECT_EQ(sys.stdout_data, c.want_stdout);
    EXPECT_EQ(sys.stdout_writes, 1);
  }
}

// A system that fails, as memory running out would, in the step that reads the request or in
// the one that loads the configuration.
class ThrowingSystem : public fakes::FakeSystem {
 public:
  // The hooks start as empty lambdas because calling a std::function without a target throws
  // std::bad_function_call.
  std::function<void()> on_read_stdin = [] {};
  std::function<void()> on_getenv = [] {};

  Result<std::size_t> ReadStdin(std::span<char> buffer) override {
    // Runs before the base class reads, so a throwing hook fails the step before any input is
    // taken.
    on_read_stdin();
    return FakeSystem::ReadStdin(buffer);
  }
  std::optional<std::string> Getenv(std::string_view name) const override {
    on_getenv();
    return FakeSystem::Getenv(name);
  }
};

// Runs out of memory in the middle of a send.
class ThrowingTransport : public http::Transport {
 public:
  explicit ThrowingTransport(std::function<void()> fail) : fail_(std::move(fail)) {}
  tl::expected<http::HttpResponse, http::TransportError> RoundTrip(
      const http::HttpRequest&) override {
    fail_();
    return tl::make_unexpected(http::TransportError{});
  }

 private:
  std::function<void()> fail_;
};

TEST(Run, ReportsWhatEscapesAStepInThatStepsWords) {
  const auto out_of_memory = [] { throw std::bad_alloc(); };
  const auto nothing = [] {};
  struct Case {
    const char* name;
    std::function<void()> on_read_stdin;
    std::function<void()> on_getenv;
    std::function<void()> on_send;
    std::function<void()> on_make_transport;
    const char* want;
  };
  const Case cases[] = {
      {"reading the request", out_of_memory, nothing, nothing, nothing,
       "failed to decode input: out of memory"},
      {"loading the configuration", nothing, out_of_memory, nothing, nothing,
       "failed to load configuration: out of memory"},
      {"sending", nothing, nothing, out_of_memory, nothing, "failed to send email: out of memory"},
      {"making the transport", nothing, nothing, nothing,
       [] { throw std::system_error(std::error_code()); }, "failed to send email: internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ThrowingSystem sys;
    sys.stdin_data = Fixture("complete.json");
    sys.on_read_stdin = c.on_read_stdin;
    sys.on_getenv = c.on_getenv;
    intake::Run(
        sys,
        [&](const http::TransportSettings&) -> std::unique_ptr<http::Transport> {
          c.on_make_transport();
          return std::make_unique<ThrowingTransport>(c.on_send);
        },
        [] { return std::optional<std::string>(); });
    EXPECT_EQ(sys.stdout_data, FailureLine(c.want));
    EXPECT_EQ(sys.stdout_writes, 1);
    EXPECT_EQ(sys.stderr_data, "");
  }
}

}  // namespace
}  // namespace intake
