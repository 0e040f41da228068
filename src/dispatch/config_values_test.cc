#include "dispatch/config_values.h"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

TEST(ParseDecimal, TakesASignAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;  // nullopt: fails
    const char* error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-1", -1, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", std::nullopt, "\"9223372036854775808\" is out of range"},
      {"-9223372036854775809", std::nullopt, "\"-9223372036854775809\" is out of range"},
      {"99999999999999999999999", std::nullopt, "\"99999999999999999999999\" is out of range"},
      {"abc", std::nullopt, "\"abc\" is not a decimal integer"},
      {"", std::nullopt, "\"\" is not a decimal integer"},
      {"-", std::nullopt, "\"-\" is not a decimal integer"},
      {" 3", std::nullopt, "\" 3\" is not a decimal integer"},
      {"3 ", std::nullopt, "\"3 \" is not a decimal integer"},
      {"0x10", std::nullopt, "\"0x10\" is not a decimal integer"},
      {"1.5", std::nullopt, "\"1.5\" is not a decimal integer"},
      {"1e3", std::nullopt, "\"1e3\" is not a decimal integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::int64_t> got = ParseDecimal(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
    }
  }
}

TEST(ParseDecimalInt, FailsBeyondTheRangeOfAnInt) {
  EXPECT_EQ(ParseDecimalInt("2147483647").value(), 2147483647);
  EXPECT_EQ(ParseDecimalInt("-2147483648").value(), -2147483647 - 1);
  EXPECT_EQ(ParseDecimalInt("2147483648").error().text, "\"2147483648\" is out of range");
  EXPECT_EQ(ParseDecimalInt("x").error().text, "\"x\" is not a decimal integer");
}

TEST(ParseDefaultsMode, KnowsSixModesInAnyCase) {
  EXPECT_EQ(ParseDefaultsMode("Cross-Region"), "cross-region");
  EXPECT_EQ(ParseDefaultsMode("IN-REGION"), "in-region");
  for (const char* mode : {"auto", "legacy", "mobile", "standard"}) {
    EXPECT_EQ(ParseDefaultsMode(mode), mode);
  }
  EXPECT_EQ(ParseDefaultsMode("crossregion"), std::nullopt);
  EXPECT_EQ(ParseDefaultsMode(""), std::nullopt);
}

TEST(ParseRetryMode, TakesTheTwoModesExactly) {
  EXPECT_EQ(ParseRetryMode("standard"), RetryMode::kStandard);
  EXPECT_EQ(ParseRetryMode("adaptive"), RetryMode::kAdaptive);
  EXPECT_EQ(ParseRetryMode("Standard"), std::nullopt);
  EXPECT_EQ(ParseRetryMode("legacy"), std::nullopt);
}

}  // namespace
}  // namespace dispatch
