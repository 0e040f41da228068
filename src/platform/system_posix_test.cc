#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/system.h"

namespace platform {
namespace {

TEST(RealSystem, RandomBytesFillsBuffersOfAnySize) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"nothing", 0}, {"an invocation identifier", 16}, {"a mebibyte", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> first(c.size, 0), second(c.size, 0);
    ASSERT_TRUE(RealSystem().RandomBytes(first).has_value());
    ASSERT_TRUE(RealSystem().RandomBytes(second).has_value());
    if (c.size == 0) continue;
    EXPECT_NE(first, second);
    // Every byte value turns up in a mebibyte of random bytes; a short fill would leave zeros.
    if (c.size >= 1 << 20) {
      std::array<bool, 256> seen{};
      for (std::uint8_t b : first) seen[b] = true;
      EXPECT_TRUE(std::ranges::all_of(seen, [](bool s) { return s; }));
      EXPECT_LT(std::count(first.end() - 4096, first.end(), 0), 64);
    }
  }
}

}  // namespace
}  // namespace platform
