/*
 * Compares whole reply lines byte for byte, first for the shapes of success and failure, then for
 * string escaping. Each escaping row goes through both the error and the result field, since both
 * must escape alike.
 */
#include "intake/reply.h"

#include <gtest/gtest.h>

namespace intake {
namespace {

TEST(FormatReply, WritesTheTwoShapes) {
  EXPECT_EQ(FormatReply(FailureOutput(Error{"to is required"})),
            "{\"result\":null,\"error\":\"to is required\"}\n");
  EXPECT_EQ(FormatReply(SuccessOutput("0102-abc")),
            "{\"result\":\"Email sent successfully. MessageId: 0102-abc\",\"error\":\"\"}\n");
  // A default Output has no result and an empty error, so null comes from the missing result and
  // not from the presence of an error.
  EXPECT_EQ(FormatReply(Output{}), "{\"result\":null,\"error\":\"\"}\n");
}

TEST(FormatReply, EscapesStrings) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // between the quotes of "error"
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short control escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
      {"other control bytes", std::string("\0\x01\x0b\x1b\x1f", 5),
       "\\u0000\\u0001\\u000b\\u001b\\u001f"},
      {"HTML characters", "<a href='x'>&</a>", "\\u003ca href='x'\\u003e\\u0026\\u003c/a\\u003e"},
      {"slash, apostrophe and DEL unchanged", "/'\x7f", "/'\x7f"},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a\\u2028b\\u2029"},
      {"other non-ASCII written raw",
       "\xC3\xA9\xE2\x82\xAC\xE2\x80\xA7\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xE2\x80\xA7\xF0\x9F\x98\x80\xEF\xBF\xBD"},
      {"each invalid byte", "a\xFF\xC3z\xE2\x82", "a\\ufffd\\ufffdz\\ufffd\\ufffd"},
      {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"specials after long plain runs", "0123456789abcdef<0123456789abcdef\n0123456789",
       "0123456789abcdef\\u003c0123456789abcdef\\n0123456789"},
      {"decode error text", "invalid character '\\x01' in string literal",
       "invalid character '\\\\x01' in string literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatReply(FailureOutput(Error{c.text})),
              "{\"result\":null,\"error\":\"" + c.want + "\"}\n");
    EXPECT_EQ(FormatReply(Output{c.text, ""}), "{\"result\":\"" + c.want + "\",\"error\":\"\"}\n");
  }
}

}  // namespace
}  // namespace intake
