#include "common/url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/url_escape.h"

namespace {

TEST(ParseUrl, SplitsAnAbsoluteUrl) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    int port;  // -1 for none
    const char* path;
    const char* query;  // nullptr for none
  };
  const Case cases[] = {
      {"https://h.invalid", "https", "h.invalid", -1, "", nullptr},
      {"HtTp://H.invalid:0080/a%2Fb?", "http", "H.invalid", 80, "/a%2Fb", ""},
      {"http://u:p%40@h.invalid:1/p?q=1&r=/?#f", "http", "h.invalid", 1, "/p", "q=1&r=/?"},
      {"http://[fe80::1%25eth0]:65535", "http", "fe80::1%25eth0", 65535, "", nullptr},
      {"http://:80/", "http", "", 80, "/", nullptr},
      {"s3+x-y.z://a!$&'()*+,;=b/:@", "s3+x-y.z", "a!$&'()*+,;=b", -1, "/:@", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<ParsedUrl> url = ParseUrl(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port ? int{*url->port} : -1, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query.has_value(), c.query != nullptr);
    if (c.query) {
      EXPECT_EQ(*url->query, c.query);
    }
  }
}

TEST(ParseUrl, RefusesWhatIsNoUrl) {
  const char* cases[] = {
      "",
      "h.invalid",
      "h.invalid:443",
      "1http://h.invalid",
      "http:/h.invalid",
      "http://h.invalid:65536",
      "http://h.invalid:8a",
      "http://h .invalid",
      "http://h.invalid/a b",
      "http://h.invalid/%4",
      "http://h.invalid/%zz",
      "http://h.invalid?q=\"",
      "http://h.invalid#a#b",
      "http://h\x01.invalid",
      "http://h.invalid/\x7f",
      "http://h\xc3\xa9.invalid",
      "http://[::1",
      "http://[::1]x",
      "http://[h.invalid]",
      "http://a@b@h.invalid",
      "http://h.invalid\\x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseUrl(text).has_value());
  }
}

TEST(NormalizePath, CollapsesSlashesAndDotSegments) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//", "/"},
      {"/a", "/a"},
      {"/a/", "/a/"},
      {"//a//b//", "/a/b/"},
      {"/./a", "/a"},
      {"/a/.", "/a/"},
      {"/a/b/..", "/a/"},
      {"/a/../..", "/"},
      {"/../a", "/a"},
      {"a/b", "/a/b"},
      {"/a/.b/..c/", "/a/.b/..c/"},
      {"/%2E%2E/", "/%2E%2E/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(NormalizePath(c.path), c.want);
  }
}

TEST(AppendEscaped, EscapesEveryByteButTheUnreserved) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  struct Case {
    Escape mode;
    char space;
    bool keeps_slash;
  };
  const Case cases[] = {
      {Escape::kPath, '%', true},
      {Escape::kComponent, '%', false},
      {Escape::kFormComponent, '+', false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    std::string want;
    for (int b = 0; b < 256; ++b) {
      bool keep = std::isalnum(b) || b == '-' || b == '_' || b == '.' || b == '~' ||
                  (c.keeps_slash && b == '/');
      if (b < 0x80 && keep) {
        want += static_cast<char>(b);
      } else if (b == ' ' && c.space == '+') {
        want += '+';
      } else {
        want += {'%', HexDigitUpper(b >> 4), HexDigitUpper(b)};
      }
    }
    std::string out = "prefix";
    AppendEscaped(out, all, c.mode);
    EXPECT_EQ(out, "prefix" + want);
    EXPECT_EQ(EscapedSize(all, c.mode), want.size());
  }
}

// The escape of `text` by the byte table alone.
std::string TableEscaped(std::string_view text, Escape mode) {
  std::string out(3 * text.size() + 1, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const char* end = url_escape::TableRun(mode, p, p + text.size(), out.data());
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// Markup, UTF-8 and stray bytes, as a message body has them.
std::string MixedText(std::size_t size) {
  const std::string_view alphabet =
      "<p class=\"x\">Gr\xC3\xBC\xC3\x9F"
      "e &amp; caf\xC3\xA9 ~-_./";
  std::string text;
  unsigned state = 7;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    const unsigned pick = state >> 16;
    text += (pick % 8) != 0 ? alphabet[pick % alphabet.size()] : static_cast<char>(pick >> 3);
  }
  return text;
}

constexpr Escape kModes[] = {Escape::kPath, Escape::kComponent, Escape::kFormComponent};

TEST(AppendEscaped, WritesTheTableBytesForRunsOfEveryLength) {
  const std::string text = MixedText(400);
  for (Escape mode : kModes) {
    for (std::size_t from : {std::size_t{0}, std::size_t{5}}) {
      for (std::size_t n = 0; from + n <= text.size(); ++n) {
        const std::string_view run = std::string_view(text).substr(from, n);
        const std::string want = TableEscaped(run, mode);
        std::string out = "x";
        AppendEscaped(out, run, mode);
        ASSERT_EQ(out, "x" + want) << "mode " << static_cast<int>(mode) << ", " << n << " bytes";
        ASSERT_EQ(EscapedSize(run, mode), want.size()) << n << " bytes";
      }
    }
  }
}

// Into room that ends at every offset, EscapeInto writes the escapes that fit whole, the same
// bytes as the table's, says where it stopped, and writes nothing past its room.
TEST(EscapeInto, FillsWhatRoomThereIsWithWholeEscapes) {
  constexpr char kGuard = '\x01';
  const std::string text = MixedText(200);
  for (Escape mode : kModes) {
    for (std::size_t start : {0, 1, 7, 16, 17, 33}) {
      const std::size_t most = TableEscaped(std::string_view(text).substr(start), mode).size();
      for (std::size_t room = 0; room <= most + 1; ++room) {
        std::vector<char> buffer(room + 64, kGuard);
        std::size_t from = start;
        const std::size_t n = EscapeInto(text, from, std::span(buffer.data(), room), mode);
        const std::string want =
            TableEscaped(std::string_view(text).substr(start, from - start), mode);
        ASSERT_EQ(std::string(buffer.data(), n), want) << "room " << room << " from " << start;
        if (from < text.size()) {
          ASSERT_GT(n + TableEscaped(text.substr(from, 1), mode).size(), room) << "room " << room;
        }
        ASSERT_EQ(std::string(buffer.begin() + static_cast<std::ptrdiff_t>(room), buffer.end()),
                  std::string(64, kGuard))
            << "room " << room;
      }
    }
  }
}

// The wide run over the whole blocks of `text`, in a buffer with just the room it asks for and
// guard bytes after it, which it must leave alone.
std::string WideEscaped(const url_escape::WideForm& wide, std::string_view text) {
  constexpr char kGuard = '\x01';
  const std::size_t blocks = text.size() / url_escape::kBlock;
  const std::size_t room = 3 * blocks * url_escape::kBlock + url_escape::kSlack;
  std::string out(room + 64, kGuard);
  const char* end =
      wide.run(reinterpret_cast<const unsigned char*>(text.data()), blocks, out.data());
  EXPECT_EQ(out.substr(room), std::string(64, kGuard));
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

std::size_t WideSize(const url_escape::WideForm& wide, std::string_view text) {
  return wide.size(reinterpret_cast<const unsigned char*>(text.data()),
                   text.size() / url_escape::kBlock);
}

TEST(WideFormEscape, WritesTheTableBytesForEveryByteAtEveryPosition) {
  const std::vector<url_escape::WideForm> forms = url_escape::WideFormsForCpu();
  if (forms.empty()) GTEST_SKIP() << "this CPU has no wide run";
  for (const url_escape::WideForm& wide : forms) {
    // Among bytes kept, spaces, and escaped bytes, each byte value at each position of four
    // blocks: every lane of both halves of a block, of either block of a pair.
    for (char fill : {'a', ' ', '\xE2', '&'}) {
      for (std::size_t at = 0; at < 4 * url_escape::kBlock; ++at) {
        for (int c = 0; c < 256; ++c) {
          std::string text(4 * url_escape::kBlock, fill);
          text[at] = static_cast<char>(c);
          const std::string want = TableEscaped(text, Escape::kFormComponent);
          ASSERT_EQ(WideEscaped(wide, text), want)
              << "byte " << c << " at " << at << " among " << static_cast<int>(fill);
          ASSERT_EQ(WideSize(wide, text), want.size()) << "byte " << c << " at " << at;
        }
      }
    }
  }
}

TEST(WideFormEscape, WritesTheTableBytesForMixedText) {
  const std::vector<url_escape::WideForm> forms = url_escape::WideFormsForCpu();
  if (forms.empty()) GTEST_SKIP() << "this CPU has no wide run";
  for (const url_escape::WideForm& wide : forms) {
    // Blocks of many masks, and past the point where a lane's count of escapes would wrap.
    const std::string text = MixedText(300 * url_escape::kBlock);
    for (std::size_t blocks : {1, 2, 3, 300}) {
      const std::string_view part = std::string_view(text).substr(0, blocks * url_escape::kBlock);
      const std::string want = TableEscaped(part, Escape::kFormComponent);
      EXPECT_EQ(WideEscaped(wide, part), want) << blocks << " blocks";
      EXPECT_EQ(WideSize(wide, part), want.size()) << blocks << " blocks";
    }
    const std::string escaped_only(300 * url_escape::kBlock, '\xFF');
    EXPECT_EQ(WideSize(wide, escaped_only), 3 * escaped_only.size());
  }
}

TEST(UrlCredentials, AreLeftOutOfUrlsAndTexts) {
  struct Case {
    const char* name;
    const char* url;
    const char* want_url;
    const char* text;
    const char* want_text;
  };
  const Case cases[] = {
      {"none", "http://proxy.example:3128", "http://proxy.example:3128", "refused by proxy.example",
       "refused by proxy.example"},
      {"user and password", "http://me:pw%21x@proxy.example:3128/", "http://proxy.example:3128/",
       "bad proxy 'http://me:pw%21x@proxy.example:3128/', pw!x, pw%21x",
       "bad proxy 'http://***@proxy.example:3128/', ***, ***"},
      {"no scheme", "me:secret@proxy.example:3128", "proxy.example:3128",
       "me:secret@proxy.example and secret", "***@proxy.example and ***"},
      {"@ in the password", "http://me:a@b@proxy.example", "http://proxy.example",
       "got me:a@b and a@b", "got *** and ***"},
      {"@ after the path is not a user", "http://proxy.example/x@y", "http://proxy.example/x@y",
       "x@y", "x@y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutUserInfo(c.url), c.want_url);
    EXPECT_EQ(RedactCredentials(c.text, c.url), c.want_text);
  }
}

TEST(UrlCredentials, AreLeftOutOfTextsThatAreNotUrls) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"no @", "http://h.invalid:99999/x", "http://h.invalid:99999/x"},
      {"password with a slash", "http://me:p/w@h.invalid", "http://h.invalid"},
      {"password with a hash and a question mark", "http://me:p#w?x@h.invalid:1",
       "http://h.invalid:1"},
      {"no scheme", "me:pw@h.invalid:1", "h.invalid:1"},
      // The "@" might as well end a password, so the path before it goes too.
      {"@ in the query", "http://h.invalid:0/p?to=a@b", "http://b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WithoutUserInfoOfBadUrl(c.text), c.want);
  }
}

}  // namespace
