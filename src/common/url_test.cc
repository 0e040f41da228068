#include "common/url.h"

#include <gtest/gtest.h>

#include <cctype>

#include "common/hex.h"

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
