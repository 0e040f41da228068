// A certificate's DNS names against a host, as both transports must read them.
#include "tls/host_names.h"

#include "gtest/gtest.h"

namespace tls {
namespace {

TEST(DnsNameMatches, TakesTheWholeNameOrAWildcardForTheFirstLabel) {
  struct Case {
    const char* pattern;
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"email.eu-west-1.amazonaws.com", "email.eu-west-1.amazonaws.com", true},
      {"Email.EU-West-1.AmazonAWS.com", "email.eu-west-1.amazonaws.com", true},
      {"localhost", "localhost", true},
      {"localhost", "localhost2", false},
      {"example.org", "www.example.org", false},
      {"*.eu-west-1.amazonaws.com", "email.eu-west-1.amazonaws.com", true},
      {"*.EU-WEST-1.amazonaws.com", "Email.eu-west-1.amazonaws.com", true},
      {"*.example.org", "xn--bcher-kva.example.org", true},
      // One label, never more or none.
      {"*.amazonaws.com", "email.eu-west-1.amazonaws.com", false},
      {"*.example.org", "example.org", false},
      {"*.example.org", ".example.org", false},
      // Not under a parent of two labels, not the whole label, not the first.
      {"*.org", "example.org", false},
      {"*", "localhost", false},
      {"w*.example.org", "www.example.org", false},
      {"*w.example.org", "www.example.org", false},
      {"www.*.org", "www.example.org", false},
      {"*.*.example.org", "a.b.example.org", false},
      // A wildcard stands for letters, digits and hyphens alone.
      {"*.example.org", "a_b.example.org", false},
      {"*.example.org", "*.example.org", false},
      {"", "localhost", false},
      {"localhost", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DnsNameMatches(c.pattern, c.host), c.want) << c.pattern << " for " << c.host;
  }
}

}  // namespace
}  // namespace tls
