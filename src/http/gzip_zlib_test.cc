/*
 * Runs Gunzip over gzip fixtures taken whole, joined, cut or altered, and compares the decoded
 * text or the exact error text. The broken bodies are made in the tests from the same two
 * fixtures, so their offsets depend on the gzip layout: a 10-byte header when no name is stored,
 * then the data, then an 8-byte trailer.
 */
#include <gtest/gtest.h>

#include <string>

#include "fakes/fixture_file.h"
#include "http/gzip.h"

namespace http {
namespace {

// hello.txt.gz is `gzip -n -9` of one line; lines.txt.gz of 20000 lines "line", so that its
// output runs past one decoding chunk.
const std::string kHello = "hello from a gzip-compressed body\n";

std::string Zipped(const std::string& name) { return fakes::FixtureFile("http/" + name); }

// 20000 lines of 5 bytes make 100000 bytes, which takes seven rounds of the decoder's 16384-byte
// chunk.
std::string Lines() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line\n";
  return text;
}

TEST(Gunzip, DecodesWholeMembers) {
  const std::string hello = Zipped("hello.txt.gz");
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"one member", hello, kHello},
      {"two members", hello + hello, kHello + kHello},
      {"output past one chunk", Zipped("lines.txt.gz"), Lines()},
      {"empty body", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> body = Gunzip(c.body, 1 << 20);
    ASSERT_TRUE(body.has_value()) << body.error().text;
    EXPECT_EQ(*body, c.want);
  }
}

TEST(Gunzip, RefusesBrokenStreams) {
  const std::string hello = Zipped("hello.txt.gz");
  const std::string lines = Zipped("lines.txt.gz");
  std::string bad_crc = hello;
  // The trailer is a 4-byte CRC and then a 4-byte length, so this flips a bit of the CRC and
  // leaves the data and length intact.
  bad_crc[bad_crc.size() - 8] ^= 1;
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"trailer missing", hello.substr(0, hello.size() - 8), "gzip: stream cut short"},
      {"trailer half there", hello.substr(0, hello.size() - 4), "gzip: stream cut short"},
      {"cut inside the data", lines.substr(0, lines.size() / 2), "gzip: stream cut short"},
      {"header only", hello.substr(0, 10), "gzip: stream cut short"},
      {"second member cut short", hello + hello.substr(0, 20), "gzip: stream cut short"},
      {"not gzip", "not gzip!", "gzip: incorrect header check"},
      {"bytes after the member", hello + "junk", "gzip: incorrect header check"},
      {"wrong checksum", bad_crc, "gzip: incorrect data check"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> body = Gunzip(c.body, 1 << 20);
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().text, c.want);
  }
}

TEST(Gunzip, StopsAtTheCap) {
  const std::string lines = Zipped("lines.txt.gz");  // 100000 bytes once decoded
  EXPECT_TRUE(Gunzip(lines, Lines().size()).has_value());
  // Six full chunks give 98304 bytes, leaving room for 1695 under this cap; the last 1696 are one
  // too many.
  Result<std::string> over = Gunzip(lines, Lines().size() - 1);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().text, "gzip: the decoded body is larger than 99999 bytes");
}

}  // namespace
}  // namespace http
