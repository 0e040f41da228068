#include "dispatch/shared_files.h"

#include <gtest/gtest.h>

#include "fakes/fake_system.h"
#include "fakes/fixture_file.h"

namespace dispatch {
namespace {

std::string Fixture(const std::string& name) { return fakes::FixtureFile("config/" + name); }

// Gives "<no profile>" for a missing profile, because Lookup already returns "" for a missing key
// and the two mistakes would otherwise look alike.
std::string Value(const SharedFiles& files, const std::string& profile, const std::string& key) {
  auto it = files.profiles.find(profile);
  if (it == files.profiles.end()) return "<no profile>";
  return std::string(Lookup(it->second, key));
}

TEST(ParseSharedFile, ReadsEveryKindOfLineInAConfigFile) {
  SharedFiles files = ParseSharedFile(Fixture("config.ini"), SharedFileKind::kConfig);

  struct Case {
    const char* name;
    const char* profile;
    const char* key;
    const char* want;
  };
  // Apart from the first and the last, the cases read one profile, "dev", whose keys come from two
  // places in the file. The "region" case shows that the second header did not start it afresh.
  const Case cases[] = {
      {"plain default", "default", "region", "us-east-1"},
      {"no blanks around the equals sign", "dev", "max_attempts", "5"},
      {"a hash inside a word stays, one after a blank starts a comment", "dev", "endpoint_url",
       "https://dev.example.invalid/path#frag"},
      {"the later of two keys wins", "dev", "sdk_ua_app_id", "second"},
      {"indented lines continue a value", "dev", "credential_process", "run\n--flag\n--other"},
      {"a section repeated later adds to the first", "dev", "region", "eu-central-1"},
      {"blanks around a profile name are dropped", "spaced", "key", "value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Value(files, c.profile, c.key), c.want);
  }

  // Dropped: the header without a name, the unknown section, the unclosed header's keys,
  // and lines that fit no form.
  EXPECT_EQ(files.profiles.size(), 3u);
  // The count catches what the lookups above cannot: a key that was put into "dev" by mistake,
  // such as one standing under a broken header.
  EXPECT_EQ(files.profiles.at("dev").size(), 6u);
  EXPECT_FALSE(files.profiles.contains("broken"));

  ASSERT_TRUE(files.sso_sessions.contains("corp"));
  EXPECT_EQ(Lookup(files.sso_sessions.at("corp"), "sso_region"), "eu-west-1");

  ASSERT_EQ(files.services.size(), 1u);
  const SharedSection& local = files.services.at("local");
  // The key's own value stays empty, and this is what makes the indented lines nested entries and
  // not a continuation.
  EXPECT_EQ(local.at("ses").value, "");
  EXPECT_EQ(
      local.at("ses").sub,
      (std::map<std::string, std::string, std::less<>>{{"endpoint_url", "http://127.0.0.1:4566"}}));
  EXPECT_EQ(local.at("sqs").sub.at("endpoint_url"), "http://127.0.0.1:9324");
}

// In a configuration file the two spellings name the same profile, and one must displace the
// other.
TEST(ParseSharedFile, ProfileDefaultReplacesPlainDefault) {
  SharedFiles files = ParseSharedFile(Fixture("profile_default.ini"), SharedFileKind::kConfig);
  EXPECT_EQ(Value(files, "default", "region"), "from-profile-default");
  // Replaced whole, not merged.
  EXPECT_EQ(Value(files, "default", "output"), "");
}

// The credentials format has no "profile" prefix, so "[profile dev]" there names a profile called
// "profile dev", separate from "dev".
TEST(ParseSharedFile, NamesCredentialsProfilesByTheWholeHeader) {
  SharedFiles files = ParseSharedFile(Fixture("credentials.ini"), SharedFileKind::kCredentials);
  EXPECT_EQ(Value(files, "default", "aws_access_key_id"), "AKIDCREDS");
  EXPECT_EQ(Value(files, "profile dev", "aws_access_key_id"), "the whole header is the name");
  EXPECT_EQ(Value(files, "dev", "region"), "ap-south-1");
}

// A carriage return left in place would end up in the value or in the section name, and the
// comparisons would fail. The nested key checks the same for indented lines.
TEST(ParseSharedFile, ReadsCarriageReturnLineEnds) {
  SharedFiles files = ParseSharedFile(Fixture("crlf.ini"), SharedFileKind::kConfig);
  EXPECT_EQ(Value(files, "crlf", "region"), "eu-north-1");
  EXPECT_EQ(files.services.at("s").at("ses").sub.at("endpoint_url"), "http://127.0.0.1:1");
}

TEST(ParseSharedFile, SkipsWhatItCannotRead) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // region of profile "p"
  };
  // In the third case the header with trailing text is refused and its keys belong to no section,
  // so "region = z" is dropped and "y" stays. In the last case no key has been read since the
  // header, so the indented line is an ordinary key and not a continuation.
  const Case cases[] = {
      {"keys before any section", "region = x\n[profile p]\nregion = y\n", "y"},
      {"binary bytes", "[profile p]\n\x01\xff\xfe\nregion = y\n\x80=", "y"},
      {"text after a header", "[profile p]\nregion = y\n[profile p] trailing\nregion = z\n", "y"},
      {"no final line feed", "[profile p]\nregion = y", "y"},
      {"empty value", "[profile p]\nregion =\n", ""},
      {"nested lines under a key with a value continue it", "[profile p]\nregion = a\n  b = c\n",
       "a\nb = c"},
      {"indented key right after a header", "[profile p]\n  region = y\n", "y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFiles files = ParseSharedFile(c.text, SharedFileKind::kConfig);
    EXPECT_EQ(Value(files, "p", "region"), c.want);
  }
}

TEST(ParseSharedFile, PassesOverAByteOrderMarkAtTheStartAlone) {
  struct Case {
    const char* name;
    SharedFileKind kind;
    const char* text;
    const char* profile;
    const char* want;  // its region
  };
  const Case cases[] = {
      {"before [default]", SharedFileKind::kConfig, "\xEF\xBB\xBF[default]\r\nregion = y\r\n",
       "default", "y"},
      {"before a credentials profile", SharedFileKind::kCredentials,
       "\xEF\xBB\xBF[p]\nregion = y\n", "p", "y"},
      // Only the start of a file can hold one: elsewhere it is a character of the line.
      {"before a later header", SharedFileKind::kConfig,
       "[profile q]\n\xEF\xBB\xBF[profile p]\nregion = y\n", "p", "<no profile>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedFiles files = ParseSharedFile(c.text, c.kind);
    EXPECT_EQ(Value(files, c.profile, "region"), c.want);
  }
}

// Key "a" survives although the second file has the same profile, which shows that sections are
// merged and not replaced.
TEST(MergeSharedFiles, LetsTheLaterFileWinKeyByKey) {
  SharedFiles files = ParseSharedFile(
      "[profile p]\na = config\nb = config\n[sso-session s]\nx = 1\n", SharedFileKind::kConfig);
  MergeSharedFiles(files, ParseSharedFile("[p]\nb = creds\n[q]\n", SharedFileKind::kCredentials));
  EXPECT_EQ(Value(files, "p", "a"), "config");
  EXPECT_EQ(Value(files, "p", "b"), "creds");
  // "[q]" has no keys, yet the profile must exist after the merge.
  EXPECT_TRUE(files.profiles.contains("q"));
  EXPECT_TRUE(files.sso_sessions.contains("s"));
}

TEST(LoadSharedFiles, SkipsFilesThatDoNotOpenAndFailsOnesThatDoNotRead) {
  fakes::FakeSystem sys;
  sys.files["/c"] = "[profile p]\nregion = from-config\n";
  sys.files["/k"] = "[p]\nregion = from-credentials\n";

  Result<SharedFiles> both = LoadSharedFiles(sys, {"/c", "/k"});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(Value(*both, "p", "region"), "from-credentials");

  Result<SharedFiles> missing = LoadSharedFiles(sys, {"/missing", ""});
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->profiles.empty());

  // What became of each file, with what a person checking needs to know of it.
  sys.files["/bom"] = "\xEF\xBB\xBF[p]\n";
  sys.files["/utf16"] = std::string("\xFF\xFE[\0p\0]\0", 8);
  sys.unopenable_files["/locked"] = "Permission denied";
  SharedFileOutcomes outcomes;
  ASSERT_TRUE(LoadSharedFiles(sys, {"/bom", "/locked"}, &outcomes).has_value());
  EXPECT_EQ(outcomes.config.state, SharedFileOutcome::State::kRead);
  EXPECT_TRUE(outcomes.config.byte_order_mark);
  EXPECT_FALSE(outcomes.config.utf16);
  EXPECT_EQ(outcomes.credentials.state, SharedFileOutcome::State::kUnopenable);
  EXPECT_EQ(outcomes.credentials.reason, "Permission denied");
  ASSERT_TRUE(LoadSharedFiles(sys, {"/utf16", "/missing"}, &outcomes).has_value());
  EXPECT_TRUE(outcomes.config.utf16);
  EXPECT_EQ(outcomes.credentials.state, SharedFileOutcome::State::kAbsent);

  sys.unreadable_files["/bad"] = "read /bad: Input/output error";
  Result<SharedFiles> bad = LoadSharedFiles(sys, {"/c", "/bad"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text,
            "failed to load shared config file, /bad, read all: read /bad: Input/output error");
}

}  // namespace
}  // namespace dispatch
