#include "dispatch/config.h"

#include <gtest/gtest.h>

#include "dispatch/shared_files.h"
#include "fakes/fake_system.h"
#include "fakes/fixture_file.h"
#include "platform/build_info.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;
using Env = std::map<std::string, std::string, std::less<>>;

// The default files of the fake home directory, with this OS's separators.
const std::string kSeparator(1, platform::kPathSeparator);
const std::string kConfigPath = "/home/user" + kSeparator + ".aws" + kSeparator + "config";
const std::string kCredentialsPath =
    "/home/user" + kSeparator + ".aws" + kSeparator + "credentials";

// These values differ from the keys and regions planted in files and variables by
// TakesRegionAndKeysFromTheRequestOnly, so a value from the wrong source shows up there. The
// region matters to the "auto" tests as well, which compare the host's region with eu-west-1.
SendRequest Request() {
  SendRequest request;
  request.Region = "eu-west-1";
  request.AccessKey = "AKIDREQUEST";
  request.SecretKey = "request-secret";
  return request;
}

// Names are relative to the config fixtures; a fixture from another folder, such as
// platform/ca.pem, has to be read through fakes::FixtureFile directly.
std::string Fixture(const std::string& name) { return fakes::FixtureFile("config/" + name); }

// A machine with the given variables and, when not empty, the default config and
// credentials files.
fakes::FakeSystem Machine(Env env, std::string config = "", std::string credentials = "") {
  fakes::FakeSystem sys;
  sys.env = std::move(env);
  if (!config.empty()) sys.files[kConfigPath] = std::move(config);
  if (!credentials.empty()) sys.files[kCredentialsPath] = std::move(credentials);
  return sys;
}

// The default query is an empty function, which stands for a caller with no means of asking for
// the host's region.
Result<ClientConfig> Load(const fakes::FakeSystem& sys, const RegionQuery& query = {}) {
  return LoadConfig(Request(), sys, query);
}

TEST(LoadConfig, LoadsWithNoFilesAndNoVariables) {
  Result<ClientConfig> got = Load(Machine({}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Region, "eu-west-1");
  EXPECT_EQ(got->AccessKey, "AKIDREQUEST");
  EXPECT_EQ(got->SecretKey, "request-secret");
  EXPECT_EQ(got->EndpointOverride, std::nullopt);
  EXPECT_FALSE(got->UseFips);
  EXPECT_FALSE(got->UseDualStack);
  EXPECT_EQ(got->Retry, RetryMode::kStandard);
  EXPECT_EQ(got->MaxAttempts, 3);
  EXPECT_EQ(got->CaBundle, nullptr);
  EXPECT_EQ(got->DefaultsMode, "legacy");
  EXPECT_EQ(got->ConnectTimeout, milliseconds(30000));
  EXPECT_EQ(got->TlsHandshakeTimeout, milliseconds(10000));
  EXPECT_EQ(got->AppId, "");
  EXPECT_EQ(got->ExecutionEnv, "");
  EXPECT_EQ(got->TraceId, std::nullopt);
  EXPECT_EQ(got->HttpsProxy, "");
  EXPECT_EQ(got->NoProxy, "");
}

// Plants a different region and a complete set of keys in the environment and in the files. The
// file's keys form a full pair on purpose: half a pair would fail the profile check and the load
// would never get as far as choosing keys.
TEST(LoadConfig, TakesRegionAndKeysFromTheRequestOnly) {
  fakes::FakeSystem sys =
      Machine({{"AWS_REGION", "us-west-2"},
               {"AWS_DEFAULT_REGION", "ap-south-1"},
               {"AWS_ACCESS_KEY_ID", "AKIDENV"},
               {"AWS_SECRET_ACCESS_KEY", "env-secret"},
               {"AWS_SESSION_TOKEN", "env-token"}},
              "[default]\nregion = sa-east-1\n",
              "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = file-secret\n"
              "aws_session_token = file-token\n");
  Result<ClientConfig> got = Load(sys);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Region, "eu-west-1");
  EXPECT_EQ(got->AccessKey, "AKIDREQUEST");
  EXPECT_EQ(got->SecretKey, "request-secret");
}

// Each row has one problem in the default profile or in a profile it leads to, and the whole text
// is compared. The line breaks inside the partial credentials text are part of it.
TEST(LoadConfig, ReportsEachBadProfileSetting) {
  struct Case {
    const char* name;
    const char* config;
    // An empty string here or in config means that the file does not exist, since Machine adds
    // only files with contents.
    const char* credentials;
    const char* want;
  };
  // The later rows depend on how the two files join into one profile. In the split row the config
  // file gives the secret and the credentials file gives an empty access key, which counts as
  // none, so the joined profile has half a pair. In the chain row the partial keys sit in [base]
  // of the credentials file, and the error names base rather than default, because a source
  // profile's own settings are checked before asking whether it has credentials. An SSO session
  // counts only when the config file defines it.
  const Case cases[] = {
      {"IMDS endpoint mode", "[default]\nec2_metadata_service_endpoint_mode = ipv4\n", "",
       "error fetching config from profile, default, failed to load "
       "ec2_metadata_service_endpoint_mode from shared config, unknown EC2 IMDS endpoint mode, "
       "must be either IPv6 or IPv4"},
      {"defaults mode", "[default]\ndefaults_mode = quick\n", "",
       "error fetching config from profile, default, failed to load defaults_mode from shared "
       "config, invalid value: quick"},
      {"max attempts", "[default]\nmax_attempts = 3.0\n", "",
       "error fetching config from profile, default, failed to load max_attempts from shared "
       "config, invalid value max_attempts=3.0, expect integer"},
      {"retry mode with a capital", "[default]\nretry_mode = Standard\n", "",
       "error fetching config from profile, default, failed to load retry_mode from shared "
       "config, unknown RetryMode, Standard"},
      {"request compression switch in another case",
       "[default]\ndisable_request_compression = TRUE\n", "",
       "error fetching config from profile, default, failed to load disable_request_compression "
       "from shared config, invalid value for shared config profile field, "
       "disable_request_compression=TRUE, need true or false"},
      {"request compression size", "[default]\nrequest_min_compression_size_bytes = big\n", "",
       "error fetching config from profile, default, failed to load "
       "request_min_compression_size_bytes from shared config, invalid value "
       "request_min_compression_size_bytes=big, expect integer"},
      {"request compression size out of range",
       "[default]\nrequest_min_compression_size_bytes = 10485761\n", "",
       "error fetching config from profile, default, failed to load "
       "request_min_compression_size_bytes from shared config, invalid range for min request "
       "compression size bytes 10485761, must be within 0 and 10485760 inclusively"},
      {"account ID endpoint mode", "[default]\naccount_id_endpoint_mode = sometimes\n", "",
       "error fetching config from profile, default, failed to load account_id_endpoint_mode "
       "from shared config, invalid value for shared config profile field, "
       "account_id_endpoint_mode=sometimes, must be preferred/required/disabled"},
      {"access key without secret", "", "[default]\naws_access_key_id = AKID\n",
       "error fetching config from profile, default, Error using profile: \n 1, partial "
       "credentials found for profile default\n"},
      {"secret without access key, split over the files", "[default]\naws_secret_access_key = s\n",
       "[default]\naws_access_key_id =\n",
       "error fetching config from profile, default, Error using profile: \n 1, partial "
       "credentials found for profile default\n"},
      {"source profile without role", "[default]\nsource_profile = base\n[profile base]\n", "",
       "credential type source_profile requires role_arn, profile default"},
      {"credential source without role", "[default]\ncredential_source = Environment\n", "",
       "credential type credential_source requires role_arn, profile default"},
      {"two credential types",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\ncredential_source = Environment\n"
       "credential_process = /bin/creds\n",
       "",
       "only one credential type may be specified per profile: source profile, credential "
       "source, credential process, web identity token"},
      {"missing source profile",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n", "",
       "failed to load assume role arn:aws:iam::1:role/r, of profile base, failed to get shared "
       "config profile, base"},
      {"source profile without credentials",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n"
       "[profile base]\nregion = us-east-1\n",
       "",
       "failed to load assume role arn:aws:iam::1:role/r, of profile base, source profile has no "
       "credentials"},
      {"partial credentials down the chain",
       "[default]\nrole_arn = arn:aws:iam::1:role/r\nsource_profile = base\n",
       "[base]\naws_access_key_id = A\n",
       "error fetching config from profile, base, Error using profile: \n 1, partial "
       "credentials found for profile base\n"},
      {"missing SSO session", "[default]\nsso_session = corp\n[sso-session other]\n", "",
       "failed to find SSO session section, corp"},
      {"SSO session in the credentials file does not count", "[default]\nsso_session = corp\n",
       "[sso-session corp]\nsso_region = x\n", "failed to find SSO session section, corp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientConfig> got = Load(Machine({}, c.config, c.credentials));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
}

// Covers the order inside ReadProfileConfig and on into the credential checks. A new check there
// needs a line at the matching place in this list.
TEST(LoadConfig, ChecksProfileSettingsInAFixedOrder) {
  // Every line is bad; removing the reported one in turn reveals the next.
  std::vector<std::pair<std::string, std::string>> lines = {
      {"ec2_metadata_service_endpoint_mode = x\n", "ec2_metadata_service_endpoint_mode"},
      {"defaults_mode = x\n", "defaults_mode"},
      {"max_attempts = x\n", "max_attempts"},
      {"retry_mode = x\n", "retry_mode"},
      {"disable_request_compression = x\n", "disable_request_compression"},
      {"request_min_compression_size_bytes = x\n", "request_min_compression_size_bytes"},
      {"account_id_endpoint_mode = x\n", "account_id_endpoint_mode"},
      {"aws_access_key_id = A\n", "Error using profile"},
      {"source_profile = self\n", "credential type source_profile requires role_arn"},
      {"credential_process = p\nweb_identity_token_file = t\n", "only one credential type"},
      {"sso_session = none\n", "failed to find SSO session section"},
  };
  // Written in reverse, so the order of the checks cannot come from the order in the file.
  for (std::size_t first = 0; first < lines.size(); ++first) {
    std::string config = "[profile p]\n";
    // Writes the lines from the last down to number first. With 11 lines and first = 9 the index
    // takes the values 10 and 9. Testing before decrementing keeps the unsigned index from
    // wrapping below zero when first is 0.
    for (std::size_t i = lines.size(); i-- > first;) config += lines[i].first;
    SCOPED_TRACE(lines[first].second);
    // Uses a named profile instead of the default one. The source profile "self" does not exist,
    // but the missing role_arn is reported before it would be looked up.
    Result<ClientConfig> got = Load(Machine({{"AWS_PROFILE", "p"}}, config));
    ASSERT_FALSE(got.has_value());
    // A search anywhere in the text, because the setting's name often stands after the words about
    // the failing profile.
    EXPECT_NE(got.error().text.find(lines[first].second), std::string::npos) << got.error().text;
  }
}

// Together the rows fix the order of the stages: environment first, then the selected profile,
// then the CA bundle. Rows with two problems must report the one from the earlier stage.
TEST(LoadConfig, ReportsLoadFailuresOutsideTheProfile) {
  struct Case {
    const char* name;
    Env env;
    const char* config;
    const char* want;
  };
  // Naming a profile through AWS_PROFILE makes it compulsory, even when the name is "default",
  // while a load that names no profile does without one. In the config file a section needs the
  // "profile " prefix to match: [dev] is not found there as dev. The two unusable PEM files share
  // one text, whether they hold no certificate at all or a broken one.
  const Case cases[] = {
      {"the environment is checked before the files",
       {{"AWS_RETRY_MODE", "Standard"}},
       "[default]\nmax_attempts = x\n",
       "invalid AWS_RETRY_MODE value, unknown RetryMode, Standard"},
      {"AWS_PROFILE=default with no files",
       {{"AWS_PROFILE", "default"}},
       "",
       "failed to get shared config profile, default"},
      {"AWS_PROFILE naming a missing profile",
       {{"AWS_PROFILE", "ghost"}},
       "[profile dev]\n",
       "failed to get shared config profile, ghost"},
      {"a config-file profile is not found by its credentials-file name",
       {{"AWS_PROFILE", "dev"}},
       "[dev]\nregion = x\n",
       "failed to get shared config profile, dev"},
      {"CA bundle that does not open",
       {{"AWS_CA_BUNDLE", "/missing.pem"}},
       "",
       "open /missing.pem: no such file or directory"},
      {"CA bundle without a certificate",
       {{"AWS_CA_BUNDLE", "/etc/empty.pem"}},
       "",
       "failed to load custom CA bundle PEM file"},
      {"CA bundle with a broken certificate",
       {{"AWS_CA_BUNDLE", "/etc/broken.pem"}},
       "",
       "failed to load custom CA bundle PEM file"},
      {"CA bundle from the profile",
       {},
       "[default]\nca_bundle = /missing.pem\n",
       "open /missing.pem: no such file or directory"},
      {"profile checked before the CA bundle",
       {{"AWS_CA_BUNDLE", "/missing.pem"}},
       "[default]\nmax_attempts = x\n",
       "error fetching config from profile, default, failed to load max_attempts from shared "
       "config, invalid value max_attempts=x, expect integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env, c.config);
    // Both PEM files are present in every row, but they matter only to the rows whose
    // AWS_CA_BUNDLE names them.
    sys.files["/etc/empty.pem"] = "no certificate here\n";
    sys.files["/etc/broken.pem"] = Fixture("not_a_certificate.pem");
    Result<ClientConfig> got = Load(sys);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
}

TEST(LoadConfig, ReportsASharedFileThatOpensButDoesNotRead) {
  fakes::FakeSystem sys = Machine({});
  sys.unreadable_files[kCredentialsPath] =
      "read " + std::string(kCredentialsPath) + ": Is a directory";
  Result<ClientConfig> got = Load(sys);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "failed to load shared config file, " + kCredentialsPath +
                                  ", read all: read " + kCredentialsPath + ": Is a directory");
}

TEST(LoadConfig, TakesFilesUpToTheirLimitAndNoLarger) {
  const std::string pem = Fixture("ca.pem");
  // Valid files padded with blank lines to exactly `size` bytes.
  const auto padded = [](std::string text, std::size_t size) {
    text.resize(size, '\n');
    return text;
  };
  struct Case {
    const char* name;
    std::string path;
    std::string contents;
    Env env;
    const char* config;
    std::string want;  // "" when the load succeeds
  };
  const Case cases[] = {
      {"config file at the limit",
       kConfigPath,
       padded("[default]\nmax_attempts = 5\n", kMaxSharedFileBytes),
       {},
       nullptr,
       ""},
      {"config file over the limit",
       kConfigPath,
       padded("[default]\n", kMaxSharedFileBytes + 1),
       {},
       nullptr,
       "failed to load shared config file, " + kConfigPath + ", read all: read " + kConfigPath +
           ": file is larger than 4194304 bytes"},
      {"credentials file over the limit",
       kCredentialsPath,
       std::string(kMaxSharedFileBytes + 1, ' '),
       {},
       nullptr,
       "failed to load shared config file, " + kCredentialsPath + ", read all: read " +
           kCredentialsPath + ": file is larger than 4194304 bytes"},
      {"CA bundle at the limit",
       "/etc/ca.pem",
       padded(pem, kMaxCaBundleBytes),
       {{"AWS_CA_BUNDLE", "/etc/ca.pem"}},
       nullptr,
       ""},
      {"CA bundle over the limit",
       "/etc/ca.pem",
       padded(pem, kMaxCaBundleBytes + 1),
       {{"AWS_CA_BUNDLE", "/etc/ca.pem"}},
       nullptr,
       "read /etc/ca.pem: file is larger than 67108864 bytes"},
      {"CA bundle of the profile over the limit",
       "/etc/ca.pem",
       padded(pem, kMaxCaBundleBytes + 1),
       {},
       "[default]\nca_bundle = /etc/ca.pem\n",
       "read /etc/ca.pem: file is larger than 67108864 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env, c.config == nullptr ? "" : c.config);
    sys.files[c.path] = c.contents;
    Result<ClientConfig> got = Load(sys);
    if (c.want.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    }
  }
}

TEST(LoadConfig, SelectsTheProfile) {
  // Each profile has its own number of attempts, so the number in the result tells which one was
  // used: 1 for default, 2 for a, 4 for b, and 3, the built-in value, for no profile at all. The
  // profile "bad" would fail the load if it were checked.
  const char* config =
      "[default]\nmax_attempts = 1\n[profile a]\nmax_attempts = 2\n[profile b]\nmax_attempts = "
      "4\n[profile bad]\nmax_attempts = x\n";
  struct Case {
    const char* name;
    Env env;
    int want_attempts;
  };
  // The two variables differ when the profile is missing. AWS_DEFAULT_PROFILE=ghost loads without
  // a profile and gives 3 attempts, whereas AWS_PROFILE=ghost fails in the test of load failures
  // above.
  const Case cases[] = {
      {"default profile", {}, 1},
      {"AWS_PROFILE", {{"AWS_PROFILE", "a"}}, 2},
      {"AWS_DEFAULT_PROFILE", {{"AWS_DEFAULT_PROFILE", "b"}}, 4},
      {"AWS_PROFILE before AWS_DEFAULT_PROFILE",
       {{"AWS_PROFILE", "a"}, {"AWS_DEFAULT_PROFILE", "b"}},
       2},
      {"empty AWS_PROFILE counts as unset", {{"AWS_PROFILE", ""}, {"AWS_DEFAULT_PROFILE", "b"}}, 4},
      {"AWS_DEFAULT_PROFILE naming a missing profile means no profile",
       {{"AWS_DEFAULT_PROFILE", "ghost"}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientConfig> got = Load(Machine(c.env, config));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->MaxAttempts, c.want_attempts);
  }
  // Other profiles are not checked.
  EXPECT_TRUE(Load(Machine({}, "[profile bad]\nmax_attempts = x\n")).has_value());
  // There are no files at all here, so the named profile does not exist. That is accepted from
  // AWS_DEFAULT_PROFILE, while AWS_PROFILE=default in the same situation is an error.
  EXPECT_TRUE(Load(Machine({{"AWS_DEFAULT_PROFILE", "default"}})).has_value());
}

TEST(LoadConfig, FindsTheSharedFiles) {
  struct Case {
    const char* name;
    Env env;
    std::map<std::string, std::string, std::less<>> files;
    int want_attempts;
  };
  const Case cases[] = {
      {"default config file", {}, {{kConfigPath, "[default]\nmax_attempts = 5\n"}}, 5},
      {"default credentials file", {}, {{kCredentialsPath, "[default]\nmax_attempts = 6\n"}}, 6},
      {"credentials file wins",
       {},
       {{kConfigPath, "[default]\nmax_attempts = 5\n"},
        {kCredentialsPath, "[default]\nmax_attempts = 6\n"}},
       6},
      {"AWS_CONFIG_FILE replaces the default path",
       {{"AWS_CONFIG_FILE", "/etc/aws.conf"}},
       {{kConfigPath, "[default]\nmax_attempts = 5\n"},
        {"/etc/aws.conf", "[default]\nmax_attempts = 7\n"}},
       7},
      {"AWS_SHARED_CREDENTIALS_FILE replaces the default path",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/etc/creds"}},
       {{kCredentialsPath, "[default]\nmax_attempts = 6\n"},
        {"/etc/creds", "[default]\nmax_attempts = 8\n"}},
       8},
      {"a leading ~ is the home directory",
       {{"AWS_CONFIG_FILE", "~/conf/aws"}, {"AWS_SHARED_CREDENTIALS_FILE", "~"}},
       {{"/home/user" + kSeparator + "conf/aws", "[default]\nmax_attempts = 9\n"}},
       9},
      {"~ inside a name is kept",
       {{"AWS_CONFIG_FILE", "/tmp/~user"}},
       {{"/tmp/~user", "[default]\nmax_attempts = 10\n"}},
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env);
    sys.files = c.files;
    Result<ClientConfig> got = Load(sys);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->MaxAttempts, c.want_attempts);
  }
}

TEST(LoadConfig, JoinsTheHomeDirectoryWithOneSeparator) {
  struct Case {
    const char* name;
    std::string home;
    Env env;
    std::string want_config;
  };
  const Case cases[] = {
      {"the root as home", "/", {}, "/.aws" + kSeparator + "config"},
      {"a home that ends in a separator",
       "/srv/mail" + kSeparator,
       {},
       "/srv/mail" + kSeparator + ".aws" + kSeparator + "config"},
      {"~/ under the root", "/", {{"AWS_CONFIG_FILE", "~/aws.conf"}}, "/aws.conf"},
      {"~\\ under a home",
       "/home/user",
       {{"AWS_CONFIG_FILE", "~\\aws.conf"}},
       "/home/user" + kSeparator + "aws.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env);
    sys.home = c.home;
    ConfigAccount account;
    ASSERT_TRUE(LoadConfig(Request(), sys, {}, &account).has_value());
    EXPECT_EQ(account.files.config, c.want_config);
  }
}

// Joining an empty home directory with "/.aws/config" would give a path at the root. A file with 5
// attempts waits at exactly that path, and the expected 3 shows that it was not read.
TEST(LoadConfig, LooksForNoDefaultFilesWithoutAHomeDirectory) {
  fakes::FakeSystem sys = Machine({});
  sys.home = "";
  sys.files["/.aws/config"] = "[default]\nmax_attempts = 5\n";
  Result<ClientConfig> got = Load(sys);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->MaxAttempts, 3);
}

// Lines that make no sense are skipped instead of failing the load. The profile is also opened
// twice, and both parts count: the attempts come from the first [default] section and the retry
// mode from the second.
TEST(LoadConfig, KeepsTheReadableSettingsOfAFileWithUnreadableLines) {
  Result<ClientConfig> got =
      Load(Machine({},
                   "[default]\n\x01\x02 garbage\nmax_attempts = 4\n[\nthis is not a setting\n"
                   "[default]\nretry_mode = adaptive\n"));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->MaxAttempts, 4);
  EXPECT_EQ(got->Retry, RetryMode::kAdaptive);
}

TEST(LoadConfig, AcceptsCredentialSettingsThatHoldTogether) {
  // Some of these come close to errors. In the third, default names itself as source, which is
  // allowed because it holds both static keys. In the fourth, the chain runs default, mid, base,
  // and ends at a credential process. In the fifth, default and a name each other: the walk stops
  // when it meets default again, and each has a role with a source, so neither is said to lack
  // credentials.
  const char* cases[] = {
      "[default]\naws_access_key_id = A\naws_secret_access_key = S\naws_session_token = T\n",
      "[default]\nrole_arn = r\nsource_profile = base\n[profile base]\naws_access_key_id = "
      "A\naws_secret_access_key = S\n",
      "[default]\nrole_arn = r\nsource_profile = default\naws_access_key_id = "
      "A\naws_secret_access_key = S\n",
      "[default]\nrole_arn = r\nsource_profile = mid\n[profile mid]\nrole_arn = r2\n"
      "source_profile = base\n[profile base]\ncredential_process = /bin/creds\n",
      "[default]\nrole_arn = r\nsource_profile = a\n[profile a]\nrole_arn = r\nsource_profile = "
      "default\n",
      "[default]\nrole_arn = r\ncredential_source = Ec2InstanceMetadata\n",
      "[default]\nrole_arn = r\nweb_identity_token_file = /token\n",
      "[default]\nsso_session = corp\n[sso-session corp]\nsso_region = us-east-1\n",
  };
  for (const char* config : cases) {
    // The rows have no names, so the config text itself identifies the one that failed.
    SCOPED_TRACE(config);
    Result<ClientConfig> got = Load(Machine({}, config));
    // An expectation is enough here, since nothing after it uses the result, and the remaining
    // rows still run. The error text is asked for only when the check has failed.
    EXPECT_TRUE(got.has_value()) << got.error().text;
  }
}

// Every setting that both the environment and a profile know, with the expected result.
struct Want {
  // The initial values are those of a load with nothing configured. A row therefore names only
  // what it expects to change, and {} means that every setting compared ends up at its default.
  std::optional<std::string> endpoint{};
  bool fips = false;
  bool dual_stack = false;
  RetryMode retry = RetryMode::kStandard;
  int attempts = 3;
  std::string mode = "legacy";
  std::string app_id{};
};

// For each setting the usual pair of rows has the profile alone, then the environment against a
// profile that says something else. The loop compares all seven settings, so a value that lands in
// the wrong member is noticed as well.
TEST(LoadConfig, LetsTheEnvironmentBeatTheProfile) {
  struct Case {
    const char* name;
    Env env;
    const char* profile;
    Want want;
  };
  // What counts as "set" decides the winner. A switch of false in the environment is a value, so
  // it beats true in the profile. Attempts of 0 count as unset in both places: AWS_MAX_ATTEMPTS=0
  // lets the profile's 7 through, and a 0 in the profile falls back to 3. A -1 is kept. Switches
  // in the profile do not fail: "yes" and "1" simply mean false.
  const Case cases[] = {
      {"FIPS from the profile", {}, "use_fips_endpoint = TRUE", {.fips = true}},
      {"FIPS off in the environment beats on in the profile",
       {{"AWS_USE_FIPS_ENDPOINT", "false"}},
       "use_fips_endpoint = true",
       {}},
      {"FIPS on in the environment",
       {{"AWS_USE_FIPS_ENDPOINT", "true"}},
       "use_fips_endpoint = false",
       {.fips = true}},
      {"profile switches never fail",
       {},
       "use_fips_endpoint = yes\nuse_dualstack_endpoint = 1",
       {}},
      {"dual-stack from the profile", {}, "use_dualstack_endpoint = True", {.dual_stack = true}},
      {"dual-stack off in the environment",
       {{"AWS_USE_DUALSTACK_ENDPOINT", "false"}},
       "use_dualstack_endpoint = true",
       {}},
      {"retry mode from the profile", {}, "retry_mode = adaptive", {.retry = RetryMode::kAdaptive}},
      {"retry mode from the environment",
       {{"AWS_RETRY_MODE", "standard"}},
       "retry_mode = adaptive",
       {}},
      {"attempts from the profile", {}, "max_attempts = 7", {.attempts = 7}},
      {"attempts from the environment",
       {{"AWS_MAX_ATTEMPTS", "2"}},
       "max_attempts = 7",
       {.attempts = 2}},
      {"environment attempts of 0 count as unset",
       {{"AWS_MAX_ATTEMPTS", "0"}},
       "max_attempts = 7",
       {.attempts = 7}},
      {"profile attempts of 0 count as unset", {}, "max_attempts = 0", {.attempts = 3}},
      {"negative attempts are kept", {{"AWS_MAX_ATTEMPTS", "-1"}}, "", {.attempts = -1}},
      {"defaults mode from the profile, in any case",
       {},
       "defaults_mode = Mobile",
       {.mode = "mobile"}},
      {"defaults mode from the environment",
       {{"AWS_DEFAULTS_MODE", "standard"}},
       "defaults_mode = mobile",
       {.mode = "standard"}},
      {"application from the profile",
       {},
       "sdk_ua_app_id = from-profile",
       {.app_id = "from-profile"}},
      {"application from the environment",
       {{"AWS_SDK_UA_APP_ID", "from-env"}},
       "sdk_ua_app_id = from-profile",
       {.app_id = "from-env"}},
      {"endpoint from the profile",
       {},
       "endpoint_url = http://127.0.0.1:1",
       {.endpoint = "http://127.0.0.1:1"}},
      {"endpoint from the environment",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       "endpoint_url = http://127.0.0.1:1",
       {.endpoint = "http://127.0.0.1:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's lines become the body of the default profile, and the added newline ends the last
    // of them.
    Result<ClientConfig> got = Load(Machine(c.env, "[default]\n" + std::string(c.profile) + "\n"));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->EndpointOverride, c.want.endpoint);
    EXPECT_EQ(got->UseFips, c.want.fips);
    EXPECT_EQ(got->UseDualStack, c.want.dual_stack);
    EXPECT_EQ(got->Retry, c.want.retry);
    EXPECT_EQ(got->MaxAttempts, c.want.attempts);
    EXPECT_EQ(got->DefaultsMode, c.want.mode);
    EXPECT_EQ(got->AppId, c.want.app_id);
  }
}

TEST(LoadConfig, ResolvesTheEndpointOverride) {
  // The first line belongs to the section it is appended to; the second opens a section of its
  // own. Settings meant for the profile must therefore come before this text, as in the rows that
  // put endpoint_url in front of it.
  const std::string services =
      "services = local\n[services local]\nses =\n  endpoint_url = http://127.0.0.1:3\n";
  struct Case {
    const char* name;
    Env env;
    std::string profile;
    // nullopt means no override at all, which is also what an empty URL in the environment comes
    // to when nothing else supplies one.
    std::optional<std::string> want;
  };
  // The last digit of each URL tells its source: 1 is the profile's general URL, 2
  // AWS_ENDPOINT_URL, 3 the profile's SES entry, 4 AWS_ENDPOINT_URL_SES. The order is 4, 3, 2, 1,
  // but AWS_ENDPOINT_URL being set, even to "", takes 3 out of the running. AWS_ENDPOINT_URL_SES
  // being set, even to "", brings 3 back, so with 2 present and an empty SES variable the result
  // is 3. Ignoring configured endpoints drops them all, and there too the environment's false
  // beats the profile's true.
  const Case cases[] = {
      {"none", {}, "", std::nullopt},
      {"SES entry of the profile's services section", {}, services, "http://127.0.0.1:3"},
      {"SES entry beats the profile's general URL",
       {},
       "endpoint_url = http://127.0.0.1:1\n" + services,
       "http://127.0.0.1:3"},
      {"AWS_ENDPOINT_URL_SES beats everything",
       {{"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:4"}, {"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       services,
       "http://127.0.0.1:4"},
      {"AWS_ENDPOINT_URL skips the profile's SES entry",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}},
       services,
       "http://127.0.0.1:2"},
      {"empty AWS_ENDPOINT_URL skips the profile's SES entry too",
       {{"AWS_ENDPOINT_URL", ""}},
       services,
       std::nullopt},
      {"empty AWS_ENDPOINT_URL still lets the profile's general URL through",
       {{"AWS_ENDPOINT_URL", ""}},
       "endpoint_url = http://127.0.0.1:1\n" + services,
       "http://127.0.0.1:1"},
      {"empty AWS_ENDPOINT_URL_SES keeps the SES look-up",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:2"}, {"AWS_ENDPOINT_URL_SES", ""}},
       services,
       "http://127.0.0.1:3"},
      {"ignored by the environment",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "TRUE"},
        {"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:4"}},
       services,
       std::nullopt},
      {"ignored by the profile",
       {{"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:4"}},
       "ignore_configured_endpoint_urls = true\n" + services,
       std::nullopt},
      {"the environment's false beats the profile's true",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "false"}},
       "ignore_configured_endpoint_urls = true\n" + services,
       "http://127.0.0.1:3"},
      {"services section that is missing",
       {},
       "services = other\n[services local]\nses =\n  endpoint_url = http://127.0.0.1:3\n",
       std::nullopt},
      {"SES entry with a value instead of nested keys",
       {},
       "services = s\n[services s]\nses = http://127.0.0.1:5\n",
       std::nullopt},
      {"another service's entry",
       {},
       "services = s\n[services s]\nsqs =\n  endpoint_url = http://127.0.0.1:6\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ClientConfig> got = Load(Machine(c.env, "[default]\n" + c.profile));
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->EndpointOverride, c.want);
  }
}

TEST(LoadConfig, ReadsTheCaBundleDuringTheLoad) {
  const std::string pem = Fixture("ca.pem");
  ASSERT_FALSE(pem.empty());
  struct Case {
    const char* name;
    Env env;
    const char* config;
  };
  const Case cases[] = {
      {"from the environment", {{"AWS_CA_BUNDLE", "/etc/ca.pem"}}, ""},
      {"from the profile", {}, "[default]\nca_bundle = /etc/ca.pem\n"},
      {"the environment first",
       {{"AWS_CA_BUNDLE", "/etc/ca.pem"}},
       "[default]\nca_bundle = /missing.pem\n"},
      {"with ~ for the home directory", {{"AWS_CA_BUNDLE", "~/ca.pem"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env, c.config);
    sys.files["/etc/ca.pem"] = pem;
    sys.files["/home/user" + kSeparator + "ca.pem"] = pem;
    Result<ClientConfig> got = Load(sys);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    ASSERT_NE(got->CaBundle, nullptr);
    EXPECT_EQ(got->CaBundle->size(), 1u);
  }
}

TEST(LoadConfig, JudgesTheCaBundleByItsFirstCertificate) {
  // What follows the first certificate is left to the TLS library, as it always was.
  const std::string pem = Fixture("ca.pem") + Fixture("not_a_certificate.pem");
  fakes::FakeSystem sys = Machine({{"AWS_CA_BUNDLE", "/etc/ca.pem"}}, "");
  sys.files["/etc/ca.pem"] = pem;
  Result<ClientConfig> got = Load(sys);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  ASSERT_NE(got->CaBundle, nullptr);
  EXPECT_EQ(got->CaBundle->size(), 1u);
}

TEST(LoadConfig, SetsTheTimeoutsOfTheDefaultsMode) {
  struct Case {
    const char* mode;
    milliseconds connect;
    milliseconds tls;
  };
  // Only legacy has two different limits, 30000 ms to connect and 10000 ms for the TLS handshake.
  // Mobile allows 30000 ms for both, and standard and cross-region share 3100 ms.
  const Case cases[] = {
      {"legacy", milliseconds(30000), milliseconds(10000)},
      {"standard", milliseconds(3100), milliseconds(3100)},
      {"cross-region", milliseconds(3100), milliseconds(3100)},
      {"in-region", milliseconds(1100), milliseconds(1100)},
      {"mobile", milliseconds(30000), milliseconds(30000)},
  };
  // Counts over all rows together, which is enough because the expected total is zero.
  int queries = 0;
  // Offers an answer that "auto" would accept, so a mode that wrongly asked would be caught by the
  // count and not by an error.
  RegionQuery query = [&queries]() -> std::optional<std::string> {
    ++queries;
    return "eu-west-1";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Result<ClientConfig> got = Load(Machine({{"AWS_DEFAULTS_MODE", c.mode}}), query);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->DefaultsMode, c.mode);
    EXPECT_EQ(got->ConnectTimeout, c.connect);
    EXPECT_EQ(got->TlsHandshakeTimeout, c.tls);
  }
  EXPECT_EQ(queries, 0);  // only "auto" asks for the host's region
}

// The request's region is eu-west-1 in every row. "auto" becomes in-region when the host's region
// equals it, cross-region when it differs, and standard when the host's region is unknown.
TEST(LoadConfig, ResolvesAutoModeFromTheHostRegion) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> answer;  // what the metadata service says
    // Shows whether the function was called, which the mode alone cannot: a service that is turned
    // off and a service without an answer both end in standard.
    int want_queries;
    const char* want_mode;
  };
  // The answer often contradicts the environment, so the mode shows which one was believed. With
  // an execution environment and AWS_REGION=eu-west-1, the answer us-east-1 goes unused and the
  // mode is in-region. AWS_REGION counts only along with AWS_EXECUTION_ENV: alone, its us-east-1
  // is passed over and the query's eu-west-1 decides. The first row shows that region names are
  // compared without regard to case.
  const Case cases[] = {
      {"same region in another case", {}, "EU-West-1", 1, "in-region"},
      {"another region", {}, "us-east-1", 1, "cross-region"},
      {"no answer", {}, std::nullopt, 1, "standard"},
      {"empty answer", {}, "", 1, "standard"},
      {"metadata service turned off",
       {{"AWS_EC2_METADATA_DISABLED", "true"}},
       "eu-west-1",
       0,
       "standard"},
      {"execution environment with AWS_REGION",
       {{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}, {"AWS_REGION", "eu-west-1"}},
       "us-east-1",
       0,
       "in-region"},
      {"execution environment with AWS_DEFAULT_REGION",
       {{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}, {"AWS_DEFAULT_REGION", "us-east-2"}},
       "eu-west-1",
       0,
       "cross-region"},
      {"execution environment without a region",
       {{"AWS_EXECUTION_ENV", "AWS_ECS_EC2"}},
       "eu-west-1",
       1,
       "in-region"},
      {"AWS_REGION alone is not the host's region",
       {{"AWS_REGION", "us-east-1"}},
       "eu-west-1",
       1,
       "in-region"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    // Added to a copy of the row's variables, so every row runs in "auto" without having to say
    // so.
    env["AWS_DEFAULTS_MODE"] = "auto";
    // Starts again for each row, because the expected count differs between rows.
    int queries = 0;
    RegionQuery query = [&]() {
      ++queries;
      return c.answer;
    };
    Result<ClientConfig> got = Load(Machine(env), query);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(queries, c.want_queries);
    EXPECT_EQ(got->DefaultsMode, c.want_mode);
  }
  // Without a query function there is no host region.
  Result<ClientConfig> got = Load(Machine({}, "[default]\ndefaults_mode = auto\n"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DefaultsMode, "standard");
  // The timeouts follow the mode that "auto" came to, here the 3100 ms of standard.
  EXPECT_EQ(got->ConnectTimeout, milliseconds(3100));
}

// Checks the origin recorded next to a value. It must follow the same precedence as the value
// itself, or the account would explain a setting by a source that lost.
TEST(LoadConfig, AccountsForWhereEachSettingCameFrom) {
  // An Origin left as constructed stands for the built-in default, with neither a variable nor a
  // profile key behind it.
  const Origin kDefault;
  auto variable = [](const char* name) { return Origin{Origin::Kind::kVariable, name}; };
  auto profile = [](const char* key) { return Origin{Origin::Kind::kProfile, key}; };
  struct Case {
    const char* name;
    Env env;
    const char* profile;
    // A pointer to the one member of ConfigAccount that the row is about, which lets a single loop
    // check different settings.
    Origin ConfigAccount::*setting;
    Origin want;
  };
  // The less obvious rows follow from what counts as set. AWS_MAX_ATTEMPTS=0 is passed over, so
  // the origin is the profile's key. AWS_USE_FIPS_ENDPOINT=false is a value, so the variable is
  // the origin although the result equals the default. With endpoints ignored the origin is the
  // default, even though the profile has a URL. An endpoint from the services section is recorded
  // under the joined key "services ses endpoint_url".
  const Case cases[] = {
      {"a default", {}, "", &ConfigAccount::max_attempts, kDefault},
      {"the profile's",
       {},
       "max_attempts = 4",
       &ConfigAccount::max_attempts,
       profile("max_attempts")},
      {"the variable over the profile",
       {{"AWS_MAX_ATTEMPTS", "2"}},
       "max_attempts = 4",
       &ConfigAccount::max_attempts,
       variable("AWS_MAX_ATTEMPTS")},
      {"a 0 that counts as unset",
       {{"AWS_MAX_ATTEMPTS", "0"}},
       "max_attempts = 4",
       &ConfigAccount::max_attempts,
       profile("max_attempts")},
      {"a switch set to false",
       {{"AWS_USE_FIPS_ENDPOINT", "false"}},
       "",
       &ConfigAccount::fips,
       variable("AWS_USE_FIPS_ENDPOINT")},
      {"a profile switch",
       {},
       "use_dualstack_endpoint = true",
       &ConfigAccount::dual_stack,
       profile("use_dualstack_endpoint")},
      {"the ses endpoint of the profile's services",
       {{"AWS_ENDPOINT_URL", "http://127.0.0.1:1"}},
       "services = s\n[services s]\nses =\n  endpoint_url = http://127.0.0.1:2",
       &ConfigAccount::endpoint,
       variable("AWS_ENDPOINT_URL")},
      {"the ses endpoint over the general one",
       {},
       "endpoint_url = http://127.0.0.1:1\nservices = s\n[services s]\nses =\n"
       "  endpoint_url = http://127.0.0.1:2",
       &ConfigAccount::endpoint,
       profile("services ses endpoint_url")},
      {"the ses variable",
       {{"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:3"}},
       "endpoint_url = http://127.0.0.1:1",
       &ConfigAccount::endpoint,
       variable("AWS_ENDPOINT_URL_SES")},
      {"endpoints ignored",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true"}},
       "endpoint_url = http://127.0.0.1:1",
       &ConfigAccount::endpoint,
       kDefault},
      {"the defaults mode",
       {},
       "defaults_mode = mobile",
       &ConfigAccount::defaults_mode,
       profile("defaults_mode")},
      {"the application",
       {{"AWS_SDK_UA_APP_ID", "shop"}},
       "",
       &ConfigAccount::app_id,
       variable("AWS_SDK_UA_APP_ID")},
      {"the retry mode",
       {},
       "retry_mode = adaptive",
       &ConfigAccount::retry_mode,
       profile("retry_mode")},
      {"the profile's name",
       {{"AWS_DEFAULT_PROFILE", "default"}},
       "",
       &ConfigAccount::profile_origin,
       variable("AWS_DEFAULT_PROFILE")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new account for each row, so no origin is left over from the row before.
    ConfigAccount account;
    Result<ClientConfig> got = LoadConfig(
        Request(), Machine(c.env, "[default]\n" + std::string(c.profile) + "\n"), {}, &account);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    // The dot in c.setting binds tighter than .*, so this reads the member of account that the
    // row's pointer selects.
    EXPECT_EQ(account.*c.setting, c.want);
  }
}

TEST(LoadConfig, AccountsForTheFilesTheProfileAndAutoMode) {
  fakes::FakeSystem sys = Machine(
      {{"AWS_PROFILE", "work"}, {"AWS_DEFAULTS_MODE", "auto"}, {"AWS_CA_BUNDLE", "~/ca.pem"}},
      "[profile work]\nregion = eu-west-1\n",
      "[work]\naws_access_key_id = AKIDFILE\n"
      "aws_secret_access_key = file-secret\n");
  sys.files["/home/user" + kSeparator + "ca.pem"] = fakes::FixtureFile("tls/ca.pem");
  ConfigAccount account;
  Result<ClientConfig> got = LoadConfig(Request(), sys, {}, &account);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(account.home, "/home/user");
  EXPECT_EQ(account.files.config, kConfigPath);
  EXPECT_EQ(account.outcomes.config.state, SharedFileOutcome::State::kRead);
  EXPECT_EQ(account.outcomes.credentials.state, SharedFileOutcome::State::kRead);
  EXPECT_EQ(account.profile, "work");
  EXPECT_TRUE(account.profile_exists);
  EXPECT_TRUE(account.profile_has_access_key);
  EXPECT_TRUE(account.profile_has_secret_key);
  EXPECT_EQ(account.ca_bundle_path, "/home/user" + kSeparator + "ca.pem");
  EXPECT_EQ(account.configured_defaults_mode, "auto");
  EXPECT_EQ(account.auto_basis, AutoBasis::kNotAsked);
  EXPECT_EQ(got->DefaultsMode, "standard");

  // A file that fails the load: the other one is still looked at, and the first failure
  // stays the load's.
  sys.unreadable_files[kConfigPath] = "read " + kConfigPath + ": Is a directory";
  sys.files.erase(kConfigPath);
  sys.files.erase(kCredentialsPath);
  ConfigAccount failed;
  got = LoadConfig(Request(), sys, {}, &failed);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(failed.outcomes.config.state, SharedFileOutcome::State::kFailed);
  EXPECT_EQ(failed.outcomes.config.failure, got.error().text);
  EXPECT_EQ(failed.outcomes.credentials.state, SharedFileOutcome::State::kAbsent);
}

TEST(LoadConfig, GoesOnWithoutASharedFileItCannotOpen) {
  fakes::FakeSystem sys = Machine({}, "", "[default]\nmax_attempts = 6\n");
  sys.unopenable_files[kConfigPath] = "Permission denied";
  ConfigAccount account;
  Result<ClientConfig> got = LoadConfig(Request(), sys, {}, &account);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->MaxAttempts, 6);
  EXPECT_EQ(account.outcomes.config.state, SharedFileOutcome::State::kUnopenable);
  EXPECT_EQ(account.outcomes.config.reason, "Permission denied");
  EXPECT_EQ(account.outcomes.credentials.state, SharedFileOutcome::State::kRead);
}

TEST(LoadConfig, AccountsForTheValueItFailedOnAndWhatItResolvedBefore) {
  using Id = SettingId;
  const std::vector<Id> before_bundle = {Id::kEndpointUrl, Id::kFips, Id::kDualStack,
                                         Id::kRetryMode, Id::kMaxAttempts};
  auto variable = [](const char* name) { return Origin{Origin::Kind::kVariable, name}; };
  auto profile = [](const char* key) { return Origin{Origin::Kind::kProfile, key}; };
  struct Case {
    const char* name;
    Env env;
    std::string config;  // the default config file, "" for none
    std::optional<Id> setting;
    Origin origin;
    std::string value;
    std::vector<Id> resolved;
    BundleContent content = BundleContent::kNotRead;
  };
  const std::string der = fakes::FixtureFile("tls/ca.der");
  const Case cases[] = {
      {"a variable of a setting",
       {{"AWS_MAX_ATTEMPTS", "many"}},
       "",
       Id::kMaxAttempts,
       variable("AWS_MAX_ATTEMPTS"),
       "many",
       {}},
      {"a variable that is only checked",
       {{"AWS_S3_USE_ARN_REGION", "maybe"}},
       "",
       std::nullopt,
       variable("AWS_S3_USE_ARN_REGION"),
       "maybe",
       {}},
      {"a profile key of a setting",
       {},
       "[default]\nretry_mode = sometimes\n",
       Id::kRetryMode,
       profile("retry_mode"),
       "sometimes",
       {}},
      {"half a key pair, whose value is never told",
       {},
       "[default]\naws_access_key_id = AKIDONLY\n",
       std::nullopt,
       profile("aws_secret_access_key"),
       "",
       {}},
      {"a profile AWS_PROFILE names that is not there",
       {{"AWS_PROFILE", "nosuch"}},
       "",
       std::nullopt,
       variable("AWS_PROFILE"),
       "nosuch",
       {}},
      {"a CA bundle that cannot be read",
       {{"AWS_CA_BUNDLE", "/nonexistent/ca.pem"}},
       "",
       Id::kCaBundle,
       variable("AWS_CA_BUNDLE"),
       "/nonexistent/ca.pem",
       before_bundle},
      {"a DER bundle",
       {{"AWS_CA_BUNDLE", "/etc/ca.der"}},
       "",
       Id::kCaBundle,
       variable("AWS_CA_BUNDLE"),
       "/etc/ca.der",
       before_bundle,
       BundleContent::kDer},
      {"a UTF-16 bundle",
       {},
       "[default]\nca_bundle = /etc/ca16.pem\n",
       Id::kCaBundle,
       profile("ca_bundle"),
       "/etc/ca16.pem",
       before_bundle,
       BundleContent::kUtf16},
      {"a bundle of something else",
       {{"AWS_CA_BUNDLE", "/etc/ca.txt"}},
       "",
       Id::kCaBundle,
       variable("AWS_CA_BUNDLE"),
       "/etc/ca.txt",
       before_bundle,
       BundleContent::kNeither},
      {"PEM text without a certificate",
       {{"AWS_CA_BUNDLE", "/etc/key.pem"}},
       "",
       Id::kCaBundle,
       variable("AWS_CA_BUNDLE"),
       "/etc/key.pem",
       before_bundle,
       BundleContent::kPem},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys = Machine(c.env, c.config);
    sys.files["/etc/ca.der"] = der;
    sys.files["/etc/ca16.pem"] = std::string("\xFF\xFE-\0-\0-\0-\0-\0", 12);
    sys.files["/etc/ca.txt"] = "not a certificate\n";
    sys.files["/etc/key.pem"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    ConfigAccount account;
    Result<ClientConfig> got = LoadConfig(Request(), sys, {}, &account);
    ASSERT_FALSE(got.has_value());
    ASSERT_TRUE(account.failed.has_value());
    EXPECT_EQ(account.failed->setting, c.setting);
    EXPECT_EQ(account.failed->origin, c.origin);
    EXPECT_EQ(account.failed->value, c.value);
    EXPECT_EQ(account.resolved, c.resolved);
    EXPECT_EQ(account.ca_bundle_content, c.content);
  }

  // A shared file that fails the load: its path, and where the path came from.
  fakes::FakeSystem sys = Machine({{"AWS_SHARED_CREDENTIALS_FILE", "/etc/creds"}});
  sys.unreadable_files["/etc/creds"] = "read /etc/creds: Is a directory";
  ConfigAccount account;
  ASSERT_FALSE(LoadConfig(Request(), sys, {}, &account).has_value());
  EXPECT_EQ(account.failed->origin, variable("AWS_SHARED_CREDENTIALS_FILE"));
  EXPECT_EQ(account.failed->value, "/etc/creds");

  // A load that succeeds resolves them all, and fails on nothing.
  ConfigAccount loaded;
  ASSERT_TRUE(LoadConfig(Request(), Machine({}), {}, &loaded).has_value());
  EXPECT_FALSE(loaded.failed.has_value());
  EXPECT_EQ(loaded.resolved, (std::vector<Id>{Id::kEndpointUrl, Id::kFips, Id::kDualStack,
                                              Id::kRetryMode, Id::kMaxAttempts, Id::kCaBundle,
                                              Id::kDefaultsMode, Id::kAppId, Id::kProxy}));
}

TEST(LoadConfig, ReadsTheTransportAndUserAgentSettings) {
  Result<ClientConfig> got = Load(Machine({{"HTTPS_PROXY", "http://proxy.invalid:3128"},
                                           {"no_proxy", "localhost,.internal.invalid"},
                                           {"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"},
                                           {"AWS_LAMBDA_FUNCTION_NAME", "fn"},
                                           {"_X_AMZN_TRACE_ID", "Root=1-5759e988"}}));
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->HttpsProxy, "http://proxy.invalid:3128");
  EXPECT_EQ(got->NoProxy, "localhost,.internal.invalid");
  EXPECT_EQ(got->ExecutionEnv, "AWS_ECS_FARGATE");
  EXPECT_EQ(got->TraceId, "Root=1-5759e988");
  const http::TransportSettings settings = TransportSettingsFor(*got);
  EXPECT_EQ(settings.https_proxy, "http://proxy.invalid:3128");
  EXPECT_EQ(settings.https_proxy_variable, "HTTPS_PROXY");
  EXPECT_EQ(settings.no_proxy, "localhost,.internal.invalid");
}

}  // namespace
}  // namespace dispatch
