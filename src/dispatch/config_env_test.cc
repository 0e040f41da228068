/*
 * Drives ReadEnvConfig with a fake system whose environment is a plain map, and compares either
 * the error text or the members of the returned EnvConfig. Read builds that system anew for every
 * call, so no row of a table can see variables set by another. The failure tests fix two things:
 * the exact wording for each bad value, and which of two bad values is reported. The success tests
 * cover accepted spellings, empty variables, and the rules for variables that depend on or replace
 * each other. In the table tests SCOPED_TRACE puts the row's name into a failure message.
 */
#include "dispatch/config_env.h"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_system.h"

namespace dispatch {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The fake system is gone once this returns, so a test sees only what EnvConfig itself holds. Its
// text members are owning strings, so none of them points back into the map.
Result<EnvConfig> Read(Env env) {
  fakes::FakeSystem sys;
  sys.env = std::move(env);
  return ReadEnvConfig(sys);
}

// Each row sets a single variable, so the error can come from nowhere else. Texts are compared
// whole, punctuation included, which means a change of wording in ReadEnvConfig must be made here
// as well.
TEST(ReadEnvConfig, ReportsEachBadVariableWithItsText) {
  struct Case {
    const char* name;
    Env env;
    const char* want;
  };
  // Several values sit just past a limit. 9223372036854775808 is one above the largest int64, so
  // it fails as a number ("need int64"), while 10485761 and -1 parse well and fail the range check
  // with a different text. 4294967296 is 2^32: cut down to a 32-bit int it would become 0, which
  // EnvConfig uses for "unset", so it has to be reported as out of range. "TRUE" is bad for the
  // dual-stack variable, although the compression switch takes it in AcceptsEveryGoodValue.
  const Case cases[] = {
      {"request compression switch",
       {{"AWS_DISABLE_REQUEST_COMPRESSION", "yes"}},
       "invalid value for environment variable, AWS_DISABLE_REQUEST_COMPRESSION=yes, need true or "
       "false"},
      {"arn region switch",
       {{"AWS_S3_USE_ARN_REGION", "1"}},
       "invalid value for environment variable, AWS_S3_USE_ARN_REGION=1, need true or false"},
      {"IMDSv1 switch",
       {{"AWS_EC2_METADATA_V1_DISABLED", "no"}},
       "invalid value for environment variable, AWS_EC2_METADATA_V1_DISABLED=no, need true or "
       "false"},
      {"multi-region access point switch",
       {{"AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS", "on"}},
       "invalid value for environment variable, AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS=on, need "
       "true or false"},
      {"ignore endpoints switch",
       {{"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "t"}},
       "invalid value for environment variable, AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=t, need true "
       "or false"},
      {"express session switch",
       {{"AWS_S3_DISABLE_EXPRESS_SESSION_AUTH", "0"}},
       "invalid value for environment variable, AWS_S3_DISABLE_EXPRESS_SESSION_AUTH=0, need true "
       "or false"},
      {"compression size not a number",
       {{"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "10k"}},
       "invalid value for env var, AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES=10k, need int64"},
      {"compression size beyond int64",
       {{"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "9223372036854775808"}},
       "invalid value for env var, AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES=9223372036854775808, "
       "need int64"},
      {"compression size too large",
       {{"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "10485761"}},
       "invalid range for env var min request compression size bytes 10485761, must be within 0 "
       "and 10485760 inclusively"},
      {"compression size negative",
       {{"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "-1"}},
       "invalid range for env var min request compression size bytes -1, must be within 0 and "
       "10485760 inclusively"},
      {"endpoint discovery",
       {{"AWS_ENABLE_ENDPOINT_DISCOVERY", "True"}},
       "invalid value for environment variable, AWS_ENABLE_ENDPOINT_DISCOVERY=True, need true, "
       "false or auto"},
      {"IMDS endpoint mode",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "ipv6"}},
       "invalid value for environment variable, AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=ipv6, "
       "unknown EC2 IMDS endpoint mode, must be either IPv6 or IPv4"},
      {"dual-stack",
       {{"AWS_USE_DUALSTACK_ENDPOINT", "TRUE"}},
       "invalid value for environment variable, AWS_USE_DUALSTACK_ENDPOINT=TRUE, need true, false"},
      {"FIPS",
       {{"AWS_USE_FIPS_ENDPOINT", "1"}},
       "invalid value for environment variable, AWS_USE_FIPS_ENDPOINT=1, need true, false"},
      {"defaults mode", {{"AWS_DEFAULTS_MODE", "fast"}}, "invalid AWS_DEFAULTS_MODE value: fast"},
      {"max attempts not a number",
       {{"AWS_MAX_ATTEMPTS", "three"}},
       "invalid value AWS_MAX_ATTEMPTS=three, \"three\" is not a decimal integer"},
      {"max attempts beyond an int",
       {{"AWS_MAX_ATTEMPTS", "4294967296"}},
       "invalid value AWS_MAX_ATTEMPTS=4294967296, \"4294967296\" is out of range"},
      {"retry mode with a capital",
       {{"AWS_RETRY_MODE", "Standard"}},
       "invalid AWS_RETRY_MODE value, unknown RetryMode, Standard"},
      {"retry mode unknown",
       {{"AWS_RETRY_MODE", "legacy"}},
       "invalid AWS_RETRY_MODE value, unknown RetryMode, legacy"},
      {"account ID endpoint mode",
       {{"AWS_ACCOUNT_ID_ENDPOINT_MODE", "Preferred"}},
       "invalid value for environment variable, AWS_ACCOUNT_ID_ENDPOINT_MODE=Preferred, must be "
       "preferred/required/disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvConfig> got = Read(c.env);
    // An assertion rather than an expectation, because error() may only be asked of a result that
    // failed. It ends the whole test, so the rows after a wrongly accepted value do not run.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
}

// The rows form a chain in which each pair shares a variable with the next: ARN region, express
// session, compression size, endpoint discovery, IMDS mode, dual-stack, FIPS, defaults mode, max
// attempts, retry mode, account ID mode. Moving one of these reads past its neighbour breaks at
// least one row.
TEST(ReadEnvConfig, ReportsTheFirstBadVariableInReadingOrder) {
  // Each row sets two bad variables; the one read first is reported.
  struct Case {
    const char* name;
    Env env;
    // Only the start of the text, enough to tell which of the two variables was reported; the full
    // wording is held by the test above.
    const char* want_prefix;
  };
  // The order inside a row means nothing, since Env is a map sorted by name. The first row shows
  // that name order does not decide either: AWS_S3_DISABLE_EXPRESS_SESSION_AUTH sorts before
  // AWS_S3_USE_ARN_REGION, yet the latter must be reported.
  const Case cases[] = {
      {"switches in their order",
       {{"AWS_S3_DISABLE_EXPRESS_SESSION_AUTH", "x"}, {"AWS_S3_USE_ARN_REGION", "x"}},
       "invalid value for environment variable, AWS_S3_USE_ARN_REGION=x"},
      {"switches before compression size",
       {{"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "x"},
        {"AWS_S3_DISABLE_EXPRESS_SESSION_AUTH", "x"}},
       "invalid value for environment variable, AWS_S3_DISABLE_EXPRESS_SESSION_AUTH=x"},
      {"compression size before endpoint discovery",
       {{"AWS_ENABLE_ENDPOINT_DISCOVERY", "x"}, {"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "x"}},
       "invalid value for env var, AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES=x"},
      {"endpoint discovery before IMDS mode",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "x"}, {"AWS_ENABLE_ENDPOINT_DISCOVERY", "x"}},
       "invalid value for environment variable, AWS_ENABLE_ENDPOINT_DISCOVERY=x"},
      {"IMDS mode before dual-stack",
       {{"AWS_USE_DUALSTACK_ENDPOINT", "x"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "x"}},
       "invalid value for environment variable, AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE=x"},
      {"dual-stack before FIPS",
       {{"AWS_USE_FIPS_ENDPOINT", "x"}, {"AWS_USE_DUALSTACK_ENDPOINT", "x"}},
       "invalid value for environment variable, AWS_USE_DUALSTACK_ENDPOINT=x"},
      {"FIPS before defaults mode",
       {{"AWS_DEFAULTS_MODE", "x"}, {"AWS_USE_FIPS_ENDPOINT", "x"}},
       "invalid value for environment variable, AWS_USE_FIPS_ENDPOINT=x"},
      {"defaults mode before max attempts",
       {{"AWS_MAX_ATTEMPTS", "x"}, {"AWS_DEFAULTS_MODE", "x"}},
       "invalid AWS_DEFAULTS_MODE value: x"},
      {"max attempts before retry mode",
       {{"AWS_RETRY_MODE", "x"}, {"AWS_MAX_ATTEMPTS", "x"}},
       "invalid value AWS_MAX_ATTEMPTS=x"},
      {"retry mode before account ID mode",
       {{"AWS_ACCOUNT_ID_ENDPOINT_MODE", "x"}, {"AWS_RETRY_MODE", "x"}},
       "invalid AWS_RETRY_MODE value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvConfig> got = Read(c.env);
    ASSERT_FALSE(got.has_value());
    // With a start position of 0, rfind can match only at the very beginning, so this is a "starts
    // with" check: 0 for a match, npos otherwise.
    EXPECT_EQ(got.error().text.rfind(c.want_prefix, 0), 0u) << got.error().text;
  }
}

// All the variables are set together, so one value wrongly refused fails the read. The values lean
// towards the edges: 10485760 is the largest size allowed, the switches come in mixed case, and
// max attempts is negative. Variables without a member in EnvConfig, such as
// AWS_S3_USE_ARN_REGION, are covered only by the read succeeding.
TEST(ReadEnvConfig, AcceptsEveryGoodValue) {
  const Env good = {
      {"AWS_DISABLE_REQUEST_COMPRESSION", "TRUE"},
      {"AWS_S3_USE_ARN_REGION", "False"},
      {"AWS_EC2_METADATA_V1_DISABLED", "true"},
      {"AWS_S3_DISABLE_MULTIREGION_ACCESS_POINTS", "false"},
      {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "fAlSe"},
      {"AWS_S3_DISABLE_EXPRESS_SESSION_AUTH", "tRuE"},
      {"AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "10485760"},
      {"AWS_ENABLE_ENDPOINT_DISCOVERY", "auto"},
      {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"},
      {"AWS_USE_DUALSTACK_ENDPOINT", "false"},
      {"AWS_USE_FIPS_ENDPOINT", "true"},
      {"AWS_DEFAULTS_MODE", "In-Region"},
      {"AWS_MAX_ATTEMPTS", "-1"},
      {"AWS_RETRY_MODE", "adaptive"},
      {"AWS_ACCOUNT_ID_ENDPOINT_MODE", "disabled"},
  };
  Result<EnvConfig> got = Read(good);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Comparing an optional with false holds only when it has a value and that value is false; an
  // unset switch would fail here.
  EXPECT_EQ(got->IgnoreConfiguredEndpointUrls, false);
  EXPECT_EQ(got->UseDualStack, false);
  EXPECT_EQ(got->UseFips, true);
  // Set as "In-Region": the case is ignored on reading and the stored form is lower-case, so later
  // comparisons need only one spelling.
  EXPECT_EQ(got->DefaultsMode, "in-region");
  // A negative count is a valid integer and is passed on as it is, neither refused nor raised to
  // 0.
  EXPECT_EQ(got->MaxAttempts, -1);
  EXPECT_EQ(got->Retry, RetryMode::kAdaptive);
}

// Empty text would be a bad value for the switches, numbers and modes in this list if it reached
// their parsers, so a successful read shows that emptiness is tested first.
TEST(ReadEnvConfig, TreatsEmptyVariablesAsUnset) {
  Env env;
  for (const char* name :
       {"AWS_DISABLE_REQUEST_COMPRESSION", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS",
        "AWS_REQUEST_MIN_COMPRESSION_SIZE_BYTES", "AWS_ENABLE_ENDPOINT_DISCOVERY",
        "AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "AWS_USE_DUALSTACK_ENDPOINT",
        "AWS_USE_FIPS_ENDPOINT", "AWS_DEFAULTS_MODE", "AWS_MAX_ATTEMPTS", "AWS_RETRY_MODE",
        "AWS_ACCOUNT_ID_ENDPOINT_MODE", "AWS_PROFILE", "AWS_CA_BUNDLE", "HTTPS_PROXY"}) {
    env[name] = "";
  }
  // HTTPS_PROXY is present but empty at this point. The read must move on to the lower-case name
  // instead of stopping at the first variable that exists, and must record the name that really
  // gave the value.
  env["https_proxy"] = "http://lower.invalid:3128";
  Result<EnvConfig> got = Read(env);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->IgnoreConfiguredEndpointUrls, std::nullopt);
  EXPECT_EQ(got->UseFips, std::nullopt);
  EXPECT_EQ(got->Retry, std::nullopt);
  EXPECT_EQ(got->MaxAttempts, 0);
  EXPECT_EQ(got->DefaultsMode, "");
  EXPECT_EQ(got->Profile, "");
  EXPECT_EQ(got->HttpsProxy, "http://lower.invalid:3128");
  EXPECT_EQ(got->HttpsProxyVariable, "https_proxy");
}

TEST(ReadEnvConfig, ReadsThePlainSettings) {
  struct Case {
    const char* name;
    Env env;
    // Members a row does not name keep the defaults of EnvConfig, so the row also claims that the
    // other members compared below stay empty. A want of {} says the variables set had no effect
    // on them.
    EnvConfig want;
  };
  // Some variables count only in company or in one form. The trace ID is taken when
  // AWS_LAMBDA_FUNCTION_NAME is set too, and dropped otherwise. AWS_EC2_METADATA_DISABLED never
  // fails: "TRUE" turns the service off, while "1" is read as not true and leaves it on.
  const Case cases[] = {
      {"upper-case proxy variables win",
       {{"HTTPS_PROXY", "http://upper.invalid:1"},
        {"https_proxy", "http://lower.invalid:2"},
        {"NO_PROXY", "a.invalid"},
        {"no_proxy", "b.invalid"}},
       {.HttpsProxy = "http://upper.invalid:1",
        .HttpsProxyVariable = "HTTPS_PROXY",
        .NoProxy = "a.invalid"}},
      {"lower-case proxy variables alone",
       {{"https_proxy", "http://lower.invalid:2"}, {"no_proxy", "b.invalid"}},
       {.HttpsProxy = "http://lower.invalid:2",
        .HttpsProxyVariable = "https_proxy",
        .NoProxy = "b.invalid"}},
      {"trace ID inside a function",
       {{"_X_AMZN_TRACE_ID", "Root=1-abc"}, {"AWS_LAMBDA_FUNCTION_NAME", "fn"}},
       {.TraceId = "Root=1-abc"}},
      {"trace ID outside a function", {{"_X_AMZN_TRACE_ID", "Root=1-abc"}}, {}},
      {"AWS_REGION before AWS_DEFAULT_REGION",
       {{"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "us-east-1"},
        {"AWS_EXECUTION_ENV", "X"}},
       {.ExecutionEnv = "X", .Region = "eu-west-1"}},
      {"AWS_DEFAULT_REGION alone", {{"AWS_DEFAULT_REGION", "us-east-1"}}, {.Region = "us-east-1"}},
      {"metadata service off in any case",
       {{"AWS_EC2_METADATA_DISABLED", "TRUE"}},
       {.Ec2MetadataDisabled = true}},
      {"metadata service off only for true", {{"AWS_EC2_METADATA_DISABLED", "1"}}, {}},
      {"files, profiles and application",
       {{"AWS_PROFILE", "p"},
        {"AWS_DEFAULT_PROFILE", "d"},
        {"AWS_CONFIG_FILE", "~/c"},
        {"AWS_SHARED_CREDENTIALS_FILE", "/k"},
        {"AWS_CA_BUNDLE", "/ca.pem"},
        {"AWS_SDK_UA_APP_ID", "app"}},
       {.Profile = "p",
        .DefaultProfile = "d",
        .ConfigFile = "~/c",
        .CredentialsFile = "/k",
        .CaBundle = "/ca.pem",
        .AppId = "app"}},
      {"endpoint URLs keep set-but-empty",
       {{"AWS_ENDPOINT_URL", ""}, {"AWS_ENDPOINT_URL_SES", "http://127.0.0.1:1"}},
       {.EndpointUrl = "", .EndpointUrlSes = "http://127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvConfig> got = Read(c.env);
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->Profile, c.want.Profile);
    EXPECT_EQ(got->DefaultProfile, c.want.DefaultProfile);
    // Expected as "~/c" in the last but one row: the tilde is still there, because expanding it is
    // not part of reading the environment.
    EXPECT_EQ(got->ConfigFile, c.want.ConfigFile);
    EXPECT_EQ(got->CredentialsFile, c.want.CredentialsFile);
    // Both sides are optionals, so a variable set to "" (a value that is empty) differs from one
    // that is not set (nullopt). Comparing plain strings would lose that difference.
    EXPECT_EQ(got->EndpointUrl, c.want.EndpointUrl);
    EXPECT_EQ(got->EndpointUrlSes, c.want.EndpointUrlSes);
    EXPECT_EQ(got->CaBundle, c.want.CaBundle);
    EXPECT_EQ(got->AppId, c.want.AppId);
    EXPECT_EQ(got->ExecutionEnv, c.want.ExecutionEnv);
    EXPECT_EQ(got->Region, c.want.Region);
    EXPECT_EQ(got->Ec2MetadataDisabled, c.want.Ec2MetadataDisabled);
    EXPECT_EQ(got->TraceId, c.want.TraceId);
    EXPECT_EQ(got->HttpsProxy, c.want.HttpsProxy);
    EXPECT_EQ(got->HttpsProxyVariable, c.want.HttpsProxyVariable);
    EXPECT_EQ(got->NoProxy, c.want.NoProxy);
  }
}

}  // namespace
}  // namespace dispatch
