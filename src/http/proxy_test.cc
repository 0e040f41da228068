/*
 * Runs ProxyExcluded over a table of hosts and exclusion lists and compares the answer with the
 * one wanted. The rows go from the empty list and "*" through names and their subdomains to IPv4
 * and IPv6 addresses and ranges. Several rows pin down what must not match: a bare suffix of a
 * label, a name against an address, or two address families.
 */
#include "http/proxy.h"

#include "gtest/gtest.h"

namespace http {
namespace {

TEST(ProxyExcluded, MatchesNamesDomainsAndAddressRanges) {
  struct Case {
    const char* name;
    const char* host;
    // The whole list as the setting would hold it, separators included, so a row can test the
    // splitting too.
    const char* no_proxy;
    bool want;
  };
  // In the bad range row, /33 is too long for IPv4, so that entry is dropped and the /32 after it
  // gives the match. The leading zero rows show that such text is a name on either side: it
  // matches itself but no range.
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
      {"an entry with a leading zero is no address", "10.0.0.1", "010.0.0.1,010.0.0.0/8", false},
      {"a host with a leading zero is a name", "010.0.0.1", "10.0.0.0/8", false},
      {"and matches as one", "010.0.0.1", "010.0.0.1", true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure's output; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyExcluded(c.host, c.no_proxy), c.want);
  }
}

}  // namespace
}  // namespace http
