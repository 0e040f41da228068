/*
 * Compares terminal escaping, its bounded form and the JSON writer with exact expected strings,
 * byte for byte.
 */
#include "common/printable.h"

#include <gtest/gtest.h>

#include "common/json_string.h"

namespace {

TEST(EscapeForTerminal, EscapesWhatATerminalWouldActOnAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Some literals are split because a \x escape takes in every hexadecimal digit after it, so the
  // "c" after \x9B would join it. The NUL case passes its length, as a C string would end at the
  // NUL.
  const Case cases[] = {
      {"plain text, a Windows path", "C:\\Users\\J\xC3\xBCrgen\\.aws\\config",
       "C:\\Users\\J\xC3\xBCrgen\\.aws\\config"},
      {"a line feed that would forge a line", "mail\nusable: everything",
       "mail\\x0Ausable: everything"},
      {"an escape sequence", "\x1B[31mred", "\\x1B[31mred"},
      {"DEL and a C1 control",
       "a\x7F"
       "b\xC2\x9B"
       "c",
       "a\\x7Fb\\u009Bc"},
      {"a right-to-left override", "CN=moc.elgoog\xE2\x80\xAE.example",
       "CN=moc.elgoog\\u202E.example"},
      {"the isolates and marks", "\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       "\\u2066\\u2069\\u200F\\u061C"},
      {"a line separator",
       "a\xE2\x80\xA8"
       "b",
       "a\\u2028b"},
      {"bytes that are not UTF-8",
       "Gr\xF6\xDF"
       "e",
       "Gr\\xF6\\xDFe"},
      {"a NUL", std::string("a\0b", 3), "a\\x00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeForTerminal(c.text), c.want);
  }
}

TEST(BoundedForTerminal, CutsAtACharacterEnd) {
  EXPECT_EQ(BoundedForTerminal("Unable to connect", 40), "Unable to connect");
  // The dots take 3 of the 10 bytes, which leaves room for 7.
  EXPECT_EQ(BoundedForTerminal(std::string(100, 'x'), 10), "xxxxxxx...");
  // "ü" is two bytes: the cut does not split it.
  EXPECT_EQ(BoundedForTerminal("aaaaaa\xC3\xBC"
                               "bbbb",
                               10),
            "aaaaaa...");
  // An escape counts at its written length: 8 - 3 leaves 5 bytes, so one four-byte escape fits and
  // a second would need 8.
  EXPECT_EQ(BoundedForTerminal("\x1B\x1B\x1B", 8), "\\x1B...");
}

TEST(AppendJsonString, EscapesTerminalControlsOnlyWhenAsked) {
  const std::string text =
      "a\xE2\x80\xAE"
      "b\x7F\xC2\x85\xC3\xBC";
  std::string reply;
  // By default the override, DEL and U+0085 pass unchanged: valid UTF-8 is copied, and DEL is not
  // below 0x20.
  AppendJsonString(reply, text);
  EXPECT_EQ(reply,
            "\"a\xE2\x80\xAE"
            "b\x7F\xC2\x85\xC3\xBC\"");
  std::string report;
  AppendJsonString(report, text, /*terminal_safe=*/true);
  EXPECT_EQ(report, "\"a\\u202eb\\u007f\\u0085\xC3\xBC\"");
}

}  // namespace
