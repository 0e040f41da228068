#include "platform/proxy.h"

#include "gtest/gtest.h"

namespace platform {
namespace {

TEST(ProxyExcluded, MatchesNamesDomainsAndAddressRanges) {
  struct Case {
    const char* name;
    const char* host;
    const char* no_proxy;
    bool want;
  };
  const Case cases[] = {
      {"empty list", "email.us-east-1.amazonaws.com", "", false},
      {"star", "email.us-east-1.amazonaws.com", "*", true},
      {"star among others", "a.example", "b.example, *", true},
      {"the name itself", "amazonaws.com", "amazonaws.com", true},
      {"a host below it", "email.us-east-1.amazonaws.com", "amazonaws.com", true},
      {"leading dot, host below", "email.us-east-1.amazonaws.com", ".amazonaws.com", true},
      {"leading dot, the name itself", "amazonaws.com", ".amazonaws.com", true},
      {"only a suffix of a label", "notamazonaws.com", "amazonaws.com", false},
      {"a longer name", "amazonaws.com.evil", "amazonaws.com", false},
      {"case and trailing dots", "Email.AmazonAWS.com.", "amazonaws.COM.", true},
      {"blanks and commas", "b.example", " a.example ,\tb.example", true},
      {"a name never matches an address", "example.com", "127.0.0.1,::1", false},
      {"IPv4 exact", "127.0.0.1", "127.0.0.1", true},
      {"IPv4 other", "127.0.0.2", "127.0.0.1", false},
      {"IPv4 range", "10.1.2.3", "10.0.0.0/8", true},
      {"IPv4 outside range", "11.1.2.3", "10.0.0.0/8", false},
      {"an address never matches a name", "127.0.0.1", "localhost", false},
      {"IPv6 exact", "::1", "::1", true},
      {"IPv6 in brackets", "::1", "[::1]", true},
      {"IPv6 range", "fd00:ec2::254", "fd00::/8", true},
      {"IPv6 outside range", "fe80::1", "fd00::/8", false},
      {"IPv6 written out", "0:0:0:0:0:0:0:1", "::1", true},
      {"families differ", "::ffff:127.0.0.1", "127.0.0.1", false},
      {"mapped IPv4 in IPv6 form", "::ffff:127.0.0.1", "::ffff:7f00:1", true},
      {"bad range is skipped", "10.1.2.3", "10.0.0.0/33,10.1.2.3/32", true},
      {"malformed address is not a match", "10.1.2.3", "10.1.2.3.4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyExcluded(c.host, c.no_proxy), c.want);
  }
}

TEST(ProxyCredentials, AreLeftOutOfUrlsAndTexts) {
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

TEST(ProxyCredentials, AreLeftOutOfTextsThatAreNotUrls) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"no @", "http://h.invalid:99999/x", "http://h.invalid:99999/x"},
      {"password with a slash", "http://me:p/w@h.invalid", "http://h.invalid"},
      {"password with a hash and a question mark", "http://me:p#w?x@h.invalid:1", "http://h.invalid:1"},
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
}  // namespace platform
