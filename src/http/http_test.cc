/*
 * Checks that a header lookup ignores case, takes the first of two matches, and tells an empty
 * value from a header that is absent.
 */
#include "http/http.h"

#include "gtest/gtest.h"

namespace http {
namespace {

TEST(HttpResponseHeader, FindsTheFirstOfThatNameInAnyCase) {
  HttpResponse response;
  // The two spellings carry different values, so the result shows which was picked.
  response.headers = {{"x-amzn-RequestId", "first"}, {"X-Amzn-RequestId", "second"}, {"Date", ""}};
  struct Case {
    const char* name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"X-AMZN-REQUESTID", "first"},
      {"x-amzn-requestid", "first"},
      {"date", ""},
      {"X-Amz-RequestId", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(response.Header(c.name), c.want);
  }
}

}  // namespace
}  // namespace http
