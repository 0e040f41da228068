/*
 * Runs Printable over a table of named texts and compares the whole result, both for what must be
 * escaped and for what must stay.
 */
#include "check/printable.h"

#include <gtest/gtest.h>

namespace check {
namespace {

TEST(Printable, EscapesWhatCouldChangeWhatTheReaderSees) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // Some literals are split because a hex escape takes in every hex digit after it: \x9F directly
  // followed by e would be read as one longer escape.
  const Case cases[] = {
      {"plain text and other scripts kept",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x89",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x9C\x89"},
      {"a line feed cannot forge a line", "a\nusable: yes", "a\\x0ausable: yes"},
      {"escape sequences and DEL", "\x1B[31mred\x7F", "\\x1b[31mred\\x7f"},
      {"C1 controls",
       "a\xC2\x85"
       "b\xC2\x9B",
       "a\\u0085b\\u009b"},
      {"bidi controls",
       "abc\xE2\x80\xAE"
       "fed\xE2\x81\xA6\xD8\x9C",
       "abc\\u202efed\\u2066\\u061c"},
      {"bytes that are not UTF-8",
       "Gr\xE4\xDF"
       "e",
       "Gr\\xe4\\xdfe"},
      {"a backslash is kept", "C:\\mail \\u003c", "C:\\mail \\u003c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.text), c.want);
  }
}

}  // namespace
}  // namespace check
