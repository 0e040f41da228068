/*
 * Checks ParseOptions through two tables of command lines: rows that must parse into given fields,
 * and rows that must fail with an exact message. Each row gets a fresh parse, so rows do not
 * depend on each other, and the traced arguments tell which row failed.
 */
#include "check/options.h"

#include <gtest/gtest.h>

namespace check {
namespace {

TEST(ParseOptions, ReadsTheCommandLine) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> region;
    bool connect, json, help, version;
    // Defaulted, so that only the rows about --request name it; it stays last because the rows are
    // filled by position.
    std::optional<std::string> request = std::nullopt;
  };
  // --connect with --help passes without a region because ParseOptions returns on help before it
  // checks how options combine. A lone "-" is taken as a value, since only a next argument that
  // starts with "--" is refused.
  const Case cases[] = {
      {{}, std::nullopt, false, false, false, false},
      {{"--region", "eu-west-1"}, "eu-west-1", false, false, false, false},
      {{"--region=eu-west-1", "--connect", "--json"}, "eu-west-1", true, true, false, false},
      {{"-h"}, std::nullopt, false, false, true, false},
      {{"/?"}, std::nullopt, false, false, true, false},
      {{"--connect", "--help"}, std::nullopt, true, false, true, false},
      {{"--version"}, std::nullopt, false, false, false, true},
      {{"--request", "-"}, std::nullopt, false, false, false, false, "-"},
      {{"--request=C:\\mail\\request.json", "--connect"},
       std::nullopt,
       true,
       false,
       false,
       false,
       "C:\\mail\\request.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    Result<Options> got = ParseOptions(c.arguments);
    // Has to stop the test on a failure, as the lines below read the options through got.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->region, c.region);
    EXPECT_EQ(got->connect, c.connect);
    EXPECT_EQ(got->json, c.json);
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->version, c.version);
    EXPECT_EQ(got->request, c.request);
  }
}

TEST(ParseOptions, SaysWhatIsWrongWithoutRepeatingValues) {
  struct Case {
    std::vector<std::string> arguments;
    const char* want;
  };
  // In the row with --region before --connect, the second argument starts with "--", so it is not
  // taken as the region. /json is echoed, being lower-case letters and a slash; /JSON has
  // capitals, so only its length of 5 is told.
  const Case cases[] = {
      {{"--connect"}, "--connect needs --region or --request"},
      {{"--request"}, "--request needs a file (- for standard input)"},
      {{"--request", "--json"}, "--request needs a file (- for standard input)"},
      {{"--request=a", "--request", "b"}, "--request given twice"},
      {{"--region=eu-west-1", "--request", "a"},
       "--region and --request: the region is the request's own"},
      {{"--regionx"}, "unknown option --regionx"},
      {{"--region"}, "--region needs a region"},
      {{"--region="}, "--region needs a region"},
      {{"--region", "--connect"}, "--region needs a region"},
      {{"--region", "a", "--region=b"}, "--region given twice"},
      {{"--json", "--json"}, "--json given twice"},
      {{"--secret-key=wJalrXUtnFEMI"}, "unknown option --secret-key"},
      {{"wJalrXUtnFEMI"},
       "unexpected argument of 13 characters (not repeated here: it may hold a key)"},
      {{"eu-west-1"}, "unexpected argument eu-west-1"},
      {{"/json"}, "unexpected argument /json"},
      {{"/JSON"}, "unexpected argument of 5 characters (not repeated here: it may hold a key)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    Result<Options> got = ParseOptions(c.arguments);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
}

}  // namespace
}  // namespace check
