#include "intake/reply_guard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <thread>

#include "fakes/fake_system.h"

namespace intake {
namespace {

constexpr std::string_view kStep = "failed to send email";

// Inserts the text as it is, so callers pass words that need no JSON escaping.
std::string FailureLine(const std::string& error) {
  return "{\"result\":null,\"error\":\"" + error + "\"}\n";
}

TEST(ReplyGuard, WritesTheFirstReplyOnly) {
  fakes::FakeSystem sys;
  {
    ReplyGuard reply(sys, kStep);
    reply.Write(FailureOutput(Error{"region is required"}));
    reply.Write(SuccessOutput("m-1"));
    // WriteEscaped looks at the exception being handled, so it is called inside the handler. Here
    // the earlier reply must still win.
    try {
      throw std::bad_alloc();
    } catch (...) {
      reply.WriteEscaped();
    }
  }
  EXPECT_EQ(sys.stdout_data, FailureLine("region is required"));
  EXPECT_EQ(sys.stdout_writes, 1);
  EXPECT_EQ(sys.stderr_data, "");
}

TEST(ReplyGuard, NamesWhatEscapedInTheWordsOfTheStepUnderWay) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* want;
  };
  // std::bad_array_new_length derives from std::bad_alloc and so counts as memory running out. The
  // text of the length_error must not show up in the reply.
  const Case cases[] = {
      {"memory ran out", [] { throw std::bad_alloc(); }, "failed to send email: out of memory"},
      {"an array too long to allocate", [] { throw std::bad_array_new_length(); },
       "failed to send email: out of memory"},
      {"a library exception", [] { throw std::length_error("basic_string::_M_create"); },
       "failed to send email: internal error"},
      {"not an exception class", [] { throw 7; }, "failed to send email: internal error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    // Starts with another step's words, so the expected text appears only if Enter replaced both
    // prepared replies.
    ReplyGuard reply(sys, "failed to decode input");
    reply.Enter(kStep);
    try {
      c.fail();
    } catch (...) {
      reply.WriteEscaped();
    }
    EXPECT_EQ(sys.stdout_data, FailureLine(c.want));
  }
}

// Hands the reply to standard error, the one stream a death test can look at.
class ReplyOnStderr : public fakes::FakeSystem {
 public:
  Result<void> WriteStdout(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
    return {};
  }
};

// An exception that would leave a noexcept function calls std::terminate, so no catch block
// further out can take it.
void ThrowThroughNoexcept(const std::exception_ptr& error) noexcept {
  std::rethrow_exception(error);
}

TEST(ReplyGuardDeathTest, EndsInOneReplyAndStatusZeroWhenTheProcessMustTerminate) {
  // This style runs the test binary afresh for the child instead of going on from a bare fork,
  // which suits a row that starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void(ReplyGuard&)> fail;
    const char* want;  // everything on standard error
  };
  // The patterns are anchored at both ends and include the line feed, so a second reply or a
  // message from the runtime would fail the row.
  const Case cases[] = {
      {"memory ran out where nothing can unwind",
       [](ReplyGuard&) { ThrowThroughNoexcept(std::make_exception_ptr(std::bad_alloc())); },
       R"(^\{"result":null,"error":"failed to send email: out of memory"\}
$)"},
      {"an exception left a thread",
       [](ReplyGuard&) { std::thread([] { throw std::runtime_error("lost"); }).join(); },
       R"(^\{"result":null,"error":"failed to send email: internal error"\}
$)"},
      {"terminate with no exception", [](ReplyGuard&) { std::terminate(); },
       R"(^\{"result":null,"error":"failed to send email: internal error"\}
$)"},
      {"after the reply was written",
       [](ReplyGuard& reply) {
         reply.Write(SuccessOutput("m-1"));
         std::terminate();
       },
       R"(^\{"result":"Email sent successfully\. MessageId: m-1","error":""\}
$)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          ReplyOnStderr sys;
          ReplyGuard reply(sys, kStep);
          c.fail(reply);
        },
        testing::ExitedWithCode(0), c.want);
  }
}

}  // namespace
}  // namespace intake
