/*
 * Pins down which requests CheckRequest turns away and with what exact text. One table leaves
 * values out and expects the message for the first gap; the other keeps the rest of the request
 * constant and varies the two bodies.
 */
#include "intake/checks.h"

#include <gtest/gtest.h>

// Designated initializers leave the members they do not name empty, which is the point here.

namespace intake {
namespace {

TEST(CheckRequest, ReportsOnlyTheFirstMissingValue) {
  struct Case {
    const char* name;
    SendRequest req;
    const char* want;
  };
  // Rows with several gaps fix the order of the tests: the one without from and subject has no
  // body either, and from is still the value reported.
  const Case cases[] = {
      {"nothing set", {}, "region is required"},
      {"region only", {.Region = "eu-west-1"}, "access_key and secret_key are required"},
      {"secret key missing",
       {.Region = "eu-west-1", .AccessKey = "AK"},
       "access_key and secret_key are required"},
      {"access key missing",
       {.Region = "eu-west-1", .SecretKey = "SK"},
       "access_key and secret_key are required"},
      {"from and subject missing",
       {.Region = "r", .AccessKey = "a", .SecretKey = "s", .To = "t"},
       "from is required"},
      {"to missing",
       {.Region = "r", .AccessKey = "a", .SecretKey = "s", .From = "f"},
       "to is required"},
      {"subject missing",
       {.Region = "r",
        .AccessKey = "a",
        .SecretKey = "s",
        .From = "f",
        .To = "t",
        .PlainContent = "p"},
       "subject is required"},
      {"no content",
       {.Region = "r", .AccessKey = "a", .SecretKey = "s", .From = "f", .To = "t", .Subject = "s"},
       "content (plain or html) is required"},
      {"region missing while all else is set",
       {.AccessKey = "a",
        .SecretKey = "s",
        .From = "f",
        .To = "t",
        .Subject = "s",
        .PlainContent = "p"},
       "region is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> got = CheckRequest(c.req);
    // Ends the test when the request passes, as error() may be read only on a result that holds
    // one.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(CheckRequest, OneBodyIsEnough) {
  struct Case {
    const char* name;
    const char* html;
    const char* plain;
  };
  const Case cases[] = {
      {"html only", "<p>x</p>", ""}, {"plain only", "", "x"}, {"both", "<p>x</p>", "x"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The members are named in the order SendRequest declares them, as C++ requires of designated
    // initializers.
    const SendRequest req{.Region = "r",
                          .AccessKey = "a",
                          .SecretKey = "s",
                          .From = "f",
                          .To = "t",
                          .Subject = "s",
                          .HtmlContent = c.html,
                          .PlainContent = c.plain};
    EXPECT_TRUE(CheckRequest(req).has_value());
  }
}

}  // namespace
}  // namespace intake
