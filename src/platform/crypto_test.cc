#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/hex.h"

namespace platform {
namespace {

TEST(Sha256, MatchesKnownDigests) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  // A million bytes fill exactly 15625 blocks of 64, so the padding needs a block of its own. The
  // string with a zero byte is given its size, since it would otherwise end after "a".
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"a million a's", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"embedded zero bytes", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexLower(Sha256(c.data)), c.want);
  }
}

TEST(HmacSha256, MatchesRfc4231) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* want;
  };
  // SHA-256 works in blocks of 64 bytes. Keys of 4, 20 and 25 bytes are padded with zeros to that
  // size, while those of 131 bytes are hashed first, so both ways of preparing a key are covered.
  const Case cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"data longer than a block", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"key of 25 bytes",
       "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d"
       "\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19",
       std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"key and data longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. "
       "The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexLower(HmacSha256(c.key, c.data)), c.want);
  }
}

TEST(CryptoRandomBytes, FillsTheWholeBuffer) {
  std::array<std::uint8_t, 256> first{};
  std::array<std::uint8_t, 256> second{};
  ASSERT_TRUE(CryptoRandomBytes(first).has_value());
  ASSERT_TRUE(CryptoRandomBytes(second).has_value());
  // Two draws of 256 random bytes do not coincide in practice, so equality means the source
  // repeats itself or wrote nothing.
  EXPECT_NE(first, second);
  // 32 zero bytes in a row from a working source is a 2^-256 event: the tail was not filled.
  EXPECT_FALSE(std::all_of(first.end() - 32, first.end(), [](std::uint8_t b) { return b == 0; }));
  // An empty buffer is a success, not an error.
  EXPECT_TRUE(CryptoRandomBytes({}).has_value());
}

}  // namespace
}  // namespace platform
