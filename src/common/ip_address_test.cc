/*
 * Runs ParseIpAddress over two tables, one of texts with the exact address each must give and one
 * of texts it must refuse, and holds IsIpLiteral to the same answer for every row. The expected
 * addresses are built from numbers, without the parser, so a parsing mistake shows as a
 * difference. SCOPED_TRACE names the row when one fails.
 */
#include "common/ip_address.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

namespace {

IpAddress V4(std::initializer_list<int> parts) {
  IpAddress address{.family = IpFamily::kV4};
  std::size_t i = 0;
  // The bytes after an IPv4 address keep their zero initialisers. The comparison covers all
  // sixteen, so the parser must leave them zero too.
  for (int part : parts) address.bytes[i++] = static_cast<std::uint8_t>(part);
  return address;
}

// Eight 16-bit groups.
IpAddress V6(std::initializer_list<int> groups) {
  IpAddress address{.family = IpFamily::kV6};
  std::size_t i = 0;
  for (int group : groups) {
    // High byte first, the network order of IpAddress: 0x2001 becomes 0x20, 0x01.
    address.bytes[i++] = static_cast<std::uint8_t>(group >> 8);
    address.bytes[i++] = static_cast<std::uint8_t>(group);
  }
  return address;
}

TEST(ParseIpAddress, ReadsEveryWrittenFormOfAnAddress) {
  struct Case {
    const char* text;
    IpAddress want;
  };
  const Case cases[] = {
      {"0.0.0.0", V4({0, 0, 0, 0})},
      {"127.0.0.1", V4({127, 0, 0, 1})},
      {"255.255.255.255", V4({255, 255, 255, 255})},
      {"10.0.100.200", V4({10, 0, 100, 200})},
      {"::", V6({0, 0, 0, 0, 0, 0, 0, 0})},
      {"::1", V6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"1::", V6({1, 0, 0, 0, 0, 0, 0, 0})},
      {"2001:db8::2:1", V6({0x2001, 0xdb8, 0, 0, 0, 0, 2, 1})},
      {"2001:DB8:0:0:0:0:2:1", V6({0x2001, 0xdb8, 0, 0, 0, 0, 2, 1})},
      {"fd00:ec2::254", V6({0xfd00, 0xec2, 0, 0, 0, 0, 0, 0x254})},
      {"0001:02:3::ffff", V6({1, 2, 3, 0, 0, 0, 0, 0xffff})},
      {"1:2:3::5:6:7:8", V6({1, 2, 3, 0, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7:8", V6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:192.0.2.1", V6({0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201})},
      {"::192.0.2.1", V6({0, 0, 0, 0, 0, 0, 0xc000, 0x0201})},
      {"1:2:3:4:5:6:192.0.2.1", V6({1, 2, 3, 4, 5, 6, 0xc000, 0x0201})},
      {"64:ff9b::0.0.0.0", V6({0x64, 0xff9b, 0, 0, 0, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<IpAddress> address = ParseIpAddress(c.text);
    // Ends the test on a refusal, since the lines below dereference the optional.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address, c.want);
    EXPECT_EQ(address->Bits(), c.want.family == IpFamily::kV4 ? 32 : 128);
    EXPECT_TRUE(IsIpLiteral(c.text));
  }
}

TEST(ParseIpAddress, RefusesEverythingElse) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"a name", "localhost"},
      {"IPv4 part with a leading zero", "01.2.3.4"},
      {"IPv4 part of zeros", "1.2.3.00"},
      {"IPv4 octal-looking part", "010.0.0.1"},
      {"IPv4 part over 255", "1.2.3.256"},
      {"IPv4 part of four digits", "1.2.3.0255"},
      {"IPv4 with three parts", "127.0.1"},
      {"IPv4 with five parts", "1.2.3.4.5"},
      {"IPv4 empty part", "1..3.4"},
      {"IPv4 trailing dot", "1.2.3.4."},
      {"IPv4 sign", "+1.2.3.4"},
      {"IPv4 in hexadecimal", "0x7f.0.0.1"},
      {"one number", "2130706433"},
      {"leading blank", " 1.2.3.4"},
      {"trailing blank", "::1 "},
      {"inner blank", "1.2. 3.4"},
      {"NUL inside", std::string("1.2.3.4\0", 8)},
      {"one colon", ":"},
      {"three colons", ":::"},
      {"two gaps", "1::2::3"},
      {"gap of no group", "1:2:3:4::5:6:7:8"},
      {"seven groups without a gap", "1:2:3:4:5:6:7"},
      {"nine groups", "1:2:3:4:5:6:7:8:9"},
      {"nine groups with a gap", "1:2:3:4:5:6:7:8::9"},
      {"group of five digits", "12345::1"},
      {"group of five zeros", "::00000"},
      {"not a hexadecimal digit", "::g"},
      {"leading single colon", ":1::2"},
      {"trailing single colon", "1::2:"},
      {"zone id", "fe80::1%eth0"},
      {"escaped zone id", "fe80::1%25eth0"},
      {"in brackets", "[::1]"},
      {"IPv4 tail too many groups", "1:2:3:4:5:6:7:1.2.3.4"},
      {"IPv4 tail with a gap too many groups", "1:2:3:4:5:6::1.2.3.4"},
      {"IPv4 tail over 255", "::ffff:192.0.2.256"},
      {"IPv4 tail with a leading zero", "::ffff:192.0.2.01"},
      {"IPv4 tail of three parts", "::ffff:1.2.3"},
      {"IPv4 before the gap", "1.2.3.4::"},
      {"IPv4 amid groups", "::1.2.3.4:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseIpAddress(c.text), std::nullopt);
    EXPECT_FALSE(IsIpLiteral(c.text));
  }
}

}  // namespace
