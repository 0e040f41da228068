#include "dispatch/endpoint.h"

#include <gtest/gtest.h>

#include <regex>

#include "dispatch/partitions.h"

namespace dispatch {
namespace {

struct Settings {
  const char* region = "";
  const char* override_url = nullptr;
  bool fips = false;
  bool dual_stack = false;
};

ClientConfig ConfigFor(const Settings& settings) {
  ClientConfig config;
  config.Region = settings.region;
  if (settings.override_url) config.EndpointOverride = settings.override_url;
  config.UseFips = settings.fips;
  config.UseDualStack = settings.dual_stack;
  return config;
}

TEST(ResolveEndpoint, ChoosesTheHostOfTheRegionsPartition) {
  struct Case {
    const char* name;
    Settings settings;
    const char* want_url;
  };
  const Case cases[] = {
      {"no settings", {.region = "eu-west-1"}, "https://email.eu-west-1.amazonaws.com/"},
      {"fips",
       {.region = "us-east-1", .fips = true},
       "https://email-fips.us-east-1.amazonaws.com/"},
      {"dual-stack",
       {.region = "us-east-1", .dual_stack = true},
       "https://email.us-east-1.api.aws/"},
      {"fips and dual-stack",
       {.region = "us-east-1", .fips = true, .dual_stack = true},
       "https://email-fips.us-east-1.api.aws/"},
      {"gov cloud by name",
       {.region = "us-gov-west-1"},
       "https://email.us-gov-west-1.amazonaws.com/"},
      {"gov cloud by pattern",
       {.region = "us-gov-north-7", .dual_stack = true},
       "https://email.us-gov-north-7.api.aws/"},
      {"china", {.region = "cn-north-1"}, "https://email.cn-north-1.amazonaws.com.cn/"},
      {"china by pattern, dual-stack",
       {.region = "cn-south-9", .dual_stack = true},
       "https://email.cn-south-9.api.amazonwebservices.com.cn/"},
      {"iso", {.region = "us-iso-east-1"}, "https://email.us-iso-east-1.c2s.ic.gov/"},
      {"iso-b fips",
       {.region = "us-isob-east-1", .fips = true},
       "https://email-fips.us-isob-east-1.sc2s.sgov.gov/"},
      {"iso-e", {.region = "eu-isoe-west-1"}, "https://email.eu-isoe-west-1.cloud.adc-e.uk/"},
      {"iso-f has no names, only its pattern",
       {.region = "us-isof-south-1"},
       "https://email.us-isof-south-1.csp.hci.ic.gov/"},
      {"unmatched region falls back to aws unchanged",
       {.region = "Mars-Base-1"},
       "https://email.Mars-Base-1.amazonaws.com/"},
      {"upper case does not match a pattern",
       {.region = "CN-NORTH-1"},
       "https://email.CN-NORTH-1.amazonaws.com/"},
      {"fips prefix turns fips on",
       {.region = "fips-us-east-1"},
       "https://email-fips.us-east-1.amazonaws.com/"},
      {"fips suffix",
       {.region = "us-gov-west-1-fips"},
       "https://email-fips.us-gov-west-1.amazonaws.com/"},
      {"fips in the middle",
       {.region = "us-fips-east-1"},
       "https://email-fips.us-east-1.amazonaws.com/"},
      {"override",
       {.region = "eu-west-1", .override_url = "http://127.0.0.1:4566"},
       "http://127.0.0.1:4566/"},
      {"override with no region",
       {.override_url = "https://ses.example.invalid"},
       "https://ses.example.invalid/"},
      {"override path cleaned",
       {.region = "eu-west-1", .override_url = "HTTP://Ses.Example.invalid:8443//a/./b/../c"},
       "http://Ses.Example.invalid:8443/a/c/"},
      {"override with query, userinfo and fragment",
       {.region = "eu-west-1", .override_url = "https://user:pw@h.invalid/p/?x=1#frag"},
       "https://h.invalid/p/?x=1"},
      {"override IPv6",
       {.region = "eu-west-1", .override_url = "http://[::1]:8080/"},
       "http://[::1]:8080/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Endpoint> endpoint = ResolveEndpoint(ConfigFor(c.settings));
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
    EXPECT_EQ(endpoint->Url(), c.want_url);
  }
}

TEST(ResolveEndpoint, ReportsEveryRuleError) {
  struct Case {
    const char* name;
    Settings settings;
    const char* want;
  };
  const Case cases[] = {
      {"override with fips",
       {.region = "eu-west-1", .override_url = "http://127.0.0.1:4566", .fips = true},
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"override with a fips region",
       {.region = "fips-eu-west-1", .override_url = "http://127.0.0.1:4566"},
       "Invalid Configuration: FIPS and custom endpoint are not supported"},
      {"override with dual-stack",
       {.region = "eu-west-1", .override_url = "http://127.0.0.1:4566", .dual_stack = true},
       "Invalid Configuration: Dualstack and custom endpoint are not supported"},
      {"no region", {}, "Invalid Configuration: Missing Region"},
      {"nothing left of a fips region",
       {.region = "fips-"},
       "Invalid Configuration: Missing Region"},
      {"dual-stack on iso",
       {.region = "us-iso-east-1", .dual_stack = true},
       "DualStack is enabled but this partition does not support DualStack"},
      {"dual-stack on iso-f by pattern",
       {.region = "us-isof-east-3", .dual_stack = true},
       "DualStack is enabled but this partition does not support DualStack"},
      {"fips and dual-stack on iso-b",
       {.region = "us-isob-east-1", .fips = true, .dual_stack = true},
       "FIPS and DualStack are enabled, but this partition does not support one or both"},
      {"override without scheme",
       {.region = "eu-west-1", .override_url = "localhost:4566"},
       "Failed to parse uri: localhost:4566"},
      {"override with a blank",
       {.override_url = "http://ses .invalid"},
       "Failed to parse uri: http://ses .invalid"},
      {"override with a bad port",
       {.override_url = "http://h.invalid:99999"},
       "Failed to parse uri: http://h.invalid:99999"},
      {"override empty", {.override_url = ""}, "Failed to parse uri: "},
      {"override with a password and a bad port",
       {.override_url = "http://eu:EndPtPass@127.0.0.1:99999"},
       "Failed to parse uri: http://127.0.0.1:99999"},
      {"override with a slash in the password",
       {.override_url = "https://eu:End/PtPass@h.invalid"},
       "Failed to parse uri: https://h.invalid"},
      {"override without scheme, with a password",
       {.override_url = "eu:EndPtPass@h.invalid:4566"},
       "Failed to parse uri: h.invalid:4566"},
      {"region with a blank",
       {.region = "eu west-1"},
       "Failed to parse uri: https://email.eu west-1.amazonaws.com"},
      {"region that would move the host",
       {.region = "x@evil.invalid#"},
       "Failed to parse uri: https://email.x@evil.invalid#.amazonaws.com"},
      {"region that would add a path",
       {.region = "eu-west-1/x"},
       "Failed to parse uri: https://email.eu-west-1/x.amazonaws.com"},
      {"region with a colon",
       {.region = "eu:1"},
       "Failed to parse uri: https://email.eu:1.amazonaws.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Endpoint> endpoint = ResolveEndpoint(ConfigFor(c.settings));
    ASSERT_FALSE(endpoint.has_value()) << endpoint->Url();
    EXPECT_EQ(endpoint.error().text, c.want);
  }
}

TEST(ResolveEndpoint, LeavesTheSigningRegionAlone) {
  // The endpoint carries no region: signing uses config.Region, "fips-us-east-1" included.
  ClientConfig config = ConfigFor({.region = "fips-us-east-1"});
  Result<Endpoint> endpoint = ResolveEndpoint(config);
  ASSERT_TRUE(endpoint.has_value());
  EXPECT_EQ(endpoint->host, "email-fips.us-east-1.amazonaws.com");
  EXPECT_EQ(config.Region, "fips-us-east-1");
}

TEST(Endpoint, BuildsTheHostHeaderAsSent) {
  struct Case {
    const char* name;
    const char* override_url;
    const char* want_host;
    const char* want_header;
    const char* want_path;
  };
  const Case cases[] = {
      {"https default port dropped", "https://h.invalid:443", "h.invalid", "h.invalid", "/"},
      {"http default port dropped", "http://h.invalid:80/x", "h.invalid", "h.invalid", "/x/"},
      {"other port kept", "http://127.0.0.1:4566", "127.0.0.1", "127.0.0.1:4566", "/"},
      {"https port 80 kept", "https://h.invalid:80", "h.invalid", "h.invalid:80", "/"},
      {"IPv6 in brackets", "http://[::1]:8080", "::1", "[::1]:8080", "/"},
      {"IPv6 without port", "https://[2001:db8::1]", "2001:db8::1", "[2001:db8::1]", "/"},
      {"empty port", "https://h.invalid:/a//", "h.invalid", "h.invalid", "/a/"},
      {"dot segments up past the root", "https://h.invalid/../../a/..", "h.invalid", "h.invalid",
       "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Endpoint> endpoint = ResolveEndpoint(ConfigFor({.override_url = c.override_url}));
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().text;
    EXPECT_EQ(endpoint->host, c.want_host);
    EXPECT_EQ(endpoint->HostHeader(), c.want_header);
    EXPECT_EQ(endpoint->path, c.want_path);
  }
}

TEST(CheckEndpointHost, AcceptsHostNamesAndAddressesOnly) {
  struct Case {
    const char* name;
    const char* host;
    bool valid;
  };
  const std::string long_label(63, 'a');
  const std::string too_long_label(64, 'a');
  const std::string long_name =
      long_label + "." + long_label + "." + long_label + "." + std::string(61, 'b');
  const std::string too_long_name = long_name + "b";
  const Case cases[] = {
      {"ses host", "email.eu-west-1.amazonaws.com", true},
      {"single label", "localhost", true},
      {"hyphens inside labels", "a-b.c--d.invalid", true},
      {"final dot", "example.invalid.", true},
      {"63-character label", long_label.c_str(), true},
      {"253 characters", long_name.c_str(), true},
      {"IPv4", "127.0.0.1", true},
      {"IPv6 loopback", "::1", true},
      {"IPv6 full", "2001:db8:0:0:0:0:2:1", true},
      {"IPv6 with IPv4 tail", "::ffff:192.0.2.1", true},
      {"empty", "", false},
      {"64-character label", too_long_label.c_str(), false},
      {"254 characters", too_long_name.c_str(), false},
      {"underscore", "email.eu_west.amazonaws.com", false},
      {"escape", "email.eu%41.amazonaws.com", false},
      {"empty label", "email..amazonaws.com", false},
      {"label that begins with a hyphen", "email.-us-east-1.amazonaws.com", false},
      {"label that ends with a hyphen", "email.us-east-1-.amazonaws.com", false},
      {"single label of a hyphen", "-", false},
      {"two final dots", "example.invalid..", false},
      {"sub-delimiter", "a!b.invalid", false},
      {"IPv6 with two gaps", "1::2::3", false},
      {"IPv6 too many groups", "1:2:3:4:5:6:7:8:9", false},
      {"IPv6 group too long", "12345::1", false},
      {"IPv6 zone", "fe80::1%25eth0", false},
      {"IPv6 bad IPv4 tail", "::ffff:192.0.2.256", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Endpoint endpoint;
    endpoint.host = c.host;
    Result<void> checked = CheckEndpointHost(endpoint);
    EXPECT_EQ(checked.has_value(), c.valid);
    if (!c.valid && !checked) {
      EXPECT_EQ(checked.error().text, std::string("invalid endpoint host: ") + c.host);
    }
  }
}

TEST(CheckEndpointHost, CatchesRegionsThatAreNoHostName) {
  Result<Endpoint> endpoint = ResolveEndpoint(ConfigFor({.region = "eu_west-1"}));
  ASSERT_TRUE(endpoint.has_value());
  Result<void> checked = CheckEndpointHost(*endpoint);
  ASSERT_FALSE(checked.has_value());
  EXPECT_EQ(checked.error().text, "invalid endpoint host: email.eu_west-1.amazonaws.com");
}

TEST(Partitions, PatternMatcherAgreesWithThePublishedRegex) {
  const char* regions[] = {
      "us-east-1",
      "eu-west-10",
      "us-gov-west-1",
      "us-iso-east-1",
      "us-isob-east-1",
      "eu-isoe-west-1",
      "us-isof-south-1",
      "cn-north-1",
      "cn-north-1a",
      "us-east-",
      "us--1",
      "us-east1",
      "us-east-1-",
      "us-ea_st-1",
      "-us-east-1",
      "us-east-1\n",
      "xus-east-1",
      "usx-east-1",
      "us",
      "",
      "il-central-1",
      "ap-ünï-1",
      "us-gov-1",
      "us-gov-west-x",
      "eu-isoe-west-12",
      "USA-east-1",
      "ca-west-007",
      "us-isob-east-1-1",
  };
  for (const Partition& partition : Partitions()) {
    const std::regex published(std::string(partition.region_regex));
    for (const char* region : regions) {
      SCOPED_TRACE(std::string(partition.id) + " " + region);
      EXPECT_EQ(RegionMatches(partition, region), std::regex_search(region, published));
    }
  }
}

TEST(Partitions, NameBeatsPatternAndAwsIsTheFallback) {
  struct Case {
    const char* region;
    const char* want;
  };
  const Case cases[] = {
      {"us-east-1", "aws"},
      {"aws-global", "aws"},
      {"aws-us-gov-global", "aws-us-gov"},
      {"us-gov-west-1", "aws-us-gov"},
      {"cn-northwest-1", "aws-cn"},
      {"us-gov-east-1", "aws-us-gov"},  // listed by name, though "aws"'s pattern fails on it anyway
      {"us-isob-west-9", "aws-iso-b"},
      {"eu-isoe-west-2", "aws-iso-e"},
      {"nowhere", "aws"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.region);
    EXPECT_EQ(SelectPartition(c.region).id, c.want);
  }
}

}  // namespace
}  // namespace dispatch
