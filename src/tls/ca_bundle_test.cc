/*
 * Checks which PEM texts load as a CA bundle, with the exact error texts, and which positions a
 * lookup by subject key returns. The loading tests combine fixture files with inline text, while
 * the lookup test builds certificates by hand and needs no PEM at all.
 */
#include "tls/ca_bundle.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/fixture_file.h"

namespace tls {
namespace {

std::string Fixture(const std::string& name) { return fakes::FixtureFile("tls/" + name); }

TEST(LoadCaBundle, CountsCertificatesAndSkipsOtherBlocks) {
  // The size is that of the certificates alone; the other block in the text adds nothing to it and
  // doesn't fail the load.
  Result<std::shared_ptr<const CaBundle>> got = LoadCaBundle(Fixture("two_roots_and_a_key.pem"));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ((*got)->size(), 2u);
}

TEST(LoadCaBundle, FailsWithoutACertificate) {
  struct Case {
    const char* name;
    std::string pem;
  };
  // Blocks that can't be decoded or never end are passed over like foreign ones, so all of these
  // inputs end in the same error as empty text.
  const Case cases[] = {
      {"empty", ""},
      {"private key only", Fixture("key_only.pem")},
      {"not PEM", "just some text\n"},
      {"broken base64",
       "-----BEGIN CERTIFICATE-----\n!!!not base64!!!\n-----END CERTIFICATE-----\n"},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const CaBundle>> got = LoadCaBundle(c.pem);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "failed to load custom CA bundle PEM file");
  }
}

// What a CA bundle may hold under one subject name: 100 different certificates, the same one
// any number of times. The fixture holds 101 that differ in their serial numbers alone.
TEST(LoadCaBundle, HoldsABundleTo100CertificatesUnderOneSubject) {
  const std::string namesakes = Fixture("same_subject_101.pem");
  const std::string end = "-----END CERTIFICATE-----\n";
  std::vector<std::string> blocks;
  // Cuts the file after each END line, so every block is a complete PEM certificate and can be
  // joined in any selection. This relies on the fixture ending with such a line.
  for (std::size_t at = 0; at < namesakes.size();) {
    const std::size_t next = namesakes.find(end, at) + end.size();
    blocks.push_back(namesakes.substr(at, next - at));
    at = next;
  }
  ASSERT_EQ(blocks.size(), 101u);
  // The second argument is a count, not an end: join(50, 51) takes blocks 50 to 100.
  auto join = [&blocks](std::size_t first, std::size_t count) {
    std::string pem;
    for (std::size_t i = first; i < first + count; ++i) pem += blocks[i];
    return pem;
  };
  std::string one_150_times;
  for (int i = 0; i < 150; ++i) one_150_times += blocks[0];
  const std::string roots = Fixture("two_roots_and_a_key.pem");
  struct Case {
    const char* name;
    std::string pem;
    int want;  // 0: refused
  };
  // The roots add two certificates each time, hence 2 + 100 + 2 = 104. The 150 copies count once
  // toward the cap yet all stay in the bundle. Splitting the 101 into 50 and 51 around other
  // subjects shows that the count doesn't depend on their being adjacent.
  const Case cases[] = {
      {"100 under one subject", join(0, 100), 100},
      {"100 under one subject among others", roots + join(0, 100) + roots, 104},
      {"one certificate 150 times", one_150_times, 150},
      {"101 under one subject", join(0, 101), 0},
      {"101 under one subject among others", roots + join(0, 50) + roots + join(50, 51), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<const CaBundle>> counted = LoadCaBundle(c.pem);
    if (c.want != 0) {
      ASSERT_TRUE(counted.has_value()) << counted.error().text;
      EXPECT_EQ((*counted)->size(), static_cast<std::size_t>(c.want));
    } else {
      const std::string want =
          "failed to load custom CA bundle PEM file: more than 100 certificates have the same "
          "subject name";
      ASSERT_FALSE(counted.has_value());
      EXPECT_EQ(counted.error().text, want);
    }
  }
}

// A chain asks for an issuer by name: the candidates are the certificates that may have it.
TEST(CaBundle, OffersEveryCertificateThatMayHaveTheName) {
  // The constructor and Candidates look only at subject_key, so the other fields can stay empty.
  auto make = [](std::optional<std::uint64_t> key) {
    return Certificate{.der = "", .subject = "", .subject_key = key};
  };
  // Keys are out of order and repeated on purpose: the index sorts to (3, 2), (7, 0), (7, 3), with
  // positions 1 and 4 unkeyed.
  const CaBundle bundle({make(7), make(std::nullopt), make(3), make(7), make(std::nullopt)});
  EXPECT_EQ(bundle.Candidates(7), (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(bundle.Candidates(3), (std::vector<std::size_t>{1, 2, 4}));
  // No certificate has key 5, but those without a key might still match, so they are returned.
  EXPECT_EQ(bundle.Candidates(5), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(bundle.Candidates(std::nullopt), (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace tls
