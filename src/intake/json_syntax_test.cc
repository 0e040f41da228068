#include "intake/json_syntax.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace intake {
namespace {

struct Outcome {
  SyntaxScanner::Status status;
  std::string error;
  std::size_t end;
  std::vector<std::pair<std::size_t, std::size_t>> long_strings;
  bool operator==(const Outcome&) const = default;
};

// Scans `document` as it arrives in pieces that end at the offsets in `splits`, then whole.
Outcome ScanIn(const std::string& document, const std::vector<std::size_t>& splits) {
  SyntaxScanner scanner;
  SyntaxScanner::Status status = SyntaxScanner::Status::kMore;
  for (const std::size_t split : splits) {
    status = scanner.Scan(document.data(), split);
    if (status != SyntaxScanner::Status::kMore) break;
  }
  if (status == SyntaxScanner::Status::kMore)
    status = scanner.Scan(document.data(), document.size());
  if (status == SyntaxScanner::Status::kMore) status = scanner.Finish();
  Outcome outcome{
      status, scanner.error(), status == SyntaxScanner::Status::kDone ? scanner.end() : 0, {}};
  for (const auto& span : scanner.long_strings())
    outcome.long_strings.emplace_back(span.begin, span.end);
  return outcome;
}

std::string Show(const Outcome& o) {
  return std::to_string(static_cast<int>(o.status)) + " " + o.error + " end " +
         std::to_string(o.end);
}

// Strings whose escapes, quotes and bad bytes fall on and around the edges of the blocks the
// scan tests at once, and a long one: each split anywhere, and fed a byte at a time (which
// leaves every byte to the byte loop), decides as when it arrives whole.
TEST(SyntaxScanner, DecidesTheSameWhereverInputIsSplit) {
  std::vector<std::string> contents;
  for (const char* piece : {"\\n", "\\\\", "\\\\\\\"", "\\u00e9", "\\ud83d\\ude00", "\\x",
                            "\\u00g0", "\\\x01", "\x1f", "\"", "\\", "\xc3\xa9"}) {
    for (std::size_t offset = 12; offset <= 36; ++offset) {
      contents.push_back(std::string(offset, 'a') + piece + std::string(20, 'b'));
      contents.push_back(std::string(offset, '\\') + piece + "\\\"\\/\\b\\f\\r\\t" +
                         std::string(17, 'c'));
    }
  }
  std::string long_content;
  while (long_content.size() < 5000)
    long_content += R"(<p class=\"x\">Gr\u00fc\u00dfe &amp; \\ \/</p>\n)";
  contents.push_back(long_content);
  for (const std::string& content : contents) {
    for (const std::string& document :
         {"\"" + content + "\"", "{\"k\":[\"" + content + "\", 1]} x", "[\"" + content}) {
      const Outcome whole = ScanIn(document, {});
      std::vector<std::size_t> bytewise;
      for (std::size_t i = 1; i < document.size(); ++i) bytewise.push_back(i);
      ASSERT_EQ(ScanIn(document, bytewise), whole) << document;
      for (std::size_t split = 1; split < document.size(); ++split) {
        ASSERT_EQ(ScanIn(document, {split}), whole)
            << Show(whole) << " split at " << split << ": " << document;
      }
    }
  }
}

}  // namespace
}  // namespace intake
