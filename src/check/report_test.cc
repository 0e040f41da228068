/*
 * Drives MakeReport over a fake system whose environment and files each test fills in, and
 * compares the report with literal expectations. The network, the metadata service and the
 * machine's trusted roots are stood in for by callbacks in Sources, so a test can script an answer
 * and count or record the calls. Sources keeps a reference to the fake system and the lambdas
 * capture locals by reference, so those must outlive the MakeReport call. The last test skips
 * MakeReport and hands a report built by hand to RenderText.
 */
#include "check/report.h"

#include <gtest/gtest.h>

#include "check/render.h"
#include "fakes/fake_system.h"

namespace check {
namespace {

using http::ConnectionCheck;
using http::Stage;

// Parallel columns: index i in all three vectors is the same stage. StageLine declares no
// equality, whereas plain vectors compare whole and gtest prints them when they differ.
struct Stages {
  std::vector<std::string> names;
  std::vector<bool> ok;
  std::vector<std::string> texts;
};

Stages Of(const Report& report) {
  Stages stages;
  for (const StageLine& line : report.stages) {
    stages.names.push_back(line.stage);
    stages.ok.push_back(line.ok);
    stages.texts.push_back(line.text);
  }
  return stages;
}

// A check that went through to the end. It leaves failed_stage alone, which the test below reads
// as success. With a proxy the same addresses stand for the proxy's, since the proxy is the host
// dialed.
ConnectionCheck Secure(bool through_proxy) {
  ConnectionCheck check{.secure = true, .host = "email.eu-west-1.amazonaws.com", .port = 443};
  if (through_proxy) {
    check.through_proxy = true;
    check.proxy_host = "proxy.corp";
    check.proxy_port = 3128;
  }
  // Selects the "is at ..." wording of the lookup stage. The plain HTTP case leaves this alone and
  // expects "is an address: nothing to look up" instead.
  check.looked_up = true;
  check.addresses = {"192.0.2.7", "2001:db8::7"};
  check.tls_version = "TLS 1.3";
  check.chain = {"CN=email.eu-west-1.amazonaws.com", "CN=Some CA"};
  return check;
}

// Works on its own copy of a completed check. The TLS results go, because no failure used here
// leaves a finished handshake, but the addresses stay even for a setup or lookup failure. Those
// cases therefore also show that the stages end at failed_stage, whatever later data the check
// still carries.
ConnectionCheck Failed(ConnectionCheck check, Stage stage, std::string text) {
  check.failed_stage = stage;
  check.failure = std::move(text);
  check.tls_version.clear();
  check.chain.clear();
  return check;
}

TEST(MakeReport, TellsTheStagesOfTheConnectionAsFarAsTheyWent) {
  const std::string tls =
      "TLS 1.3 with email.eu-west-1.amazonaws.com port 443, certificate chain: "
      "CN=email.eu-west-1.amazonaws.com; CN=Some CA";
  struct Case {
    const char* name;
    ConnectionCheck check;
    std::vector<std::string> names;
    std::vector<bool> ok;
    std::vector<std::string> texts;
  };
  // Without `secure` the expected stages end at "connect", with no "tls" line. The cases copy this
  // object, so it has to be filled in before the array is built.
  ConnectionCheck plain{.host = "127.0.0.1", .port = 4566};
  plain.addresses = {"127.0.0.1"};
  // Stages before the failing one are worded from the check's fields; the failing one carries the
  // failure text as it is and is the last. A refused tunnel thus gives lookup and connect as true,
  // tunnel as false, and no tls line.
  const Case cases[] = {
      {"straight to the server",
       Secure(false),
       {"lookup", "connect", "tls"},
       {true, true, true},
       {"email.eu-west-1.amazonaws.com is at 192.0.2.7, 2001:db8::7",
        "connected to email.eu-west-1.amazonaws.com port 443", tls}},
      {"through a proxy",
       Secure(true),
       {"lookup", "connect", "tunnel", "tls"},
       {true, true, true, true},
       {"proxy proxy.corp is at 192.0.2.7, 2001:db8::7", "connected to proxy proxy.corp port 3128",
        "the proxy opened a tunnel to email.eu-west-1.amazonaws.com port 443", tls}},
      {"plain HTTP at an address",
       plain,
       {"lookup", "connect"},
       {true, true},
       {"127.0.0.1 is an address: nothing to look up", "connected to 127.0.0.1 port 4566"}},
      {"a proxy URL that cannot be used",
       Failed(Secure(true), Stage::kSetup, "invalid proxy URL in HTTPS_PROXY"),
       {"setup"},
       {false},
       {"invalid proxy URL in HTTPS_PROXY"}},
      {"a name that does not exist",
       Failed(Secure(false), Stage::kLookup, "could not resolve host x: no such host"),
       {"lookup"},
       {false},
       {"could not resolve host x: no such host"}},
      {"a refused tunnel",
       Failed(Secure(true), Stage::kTunnel, "opening a tunnel ...: status 403"),
       {"lookup", "connect", "tunnel"},
       {true, true, false},
       {"proxy proxy.corp is at 192.0.2.7, 2001:db8::7", "connected to proxy proxy.corp port 3128",
        "opening a tunnel ...: status 403"}},
      {"a refused certificate",
       Failed(Secure(false), Stage::kHandshake, "TLS handshake with ... failed: ..."),
       {"lookup", "connect", "tls"},
       {true, true, false},
       {"email.eu-west-1.amazonaws.com is at 192.0.2.7, 2001:db8::7",
        "connected to email.eu-west-1.amazonaws.com port 443",
        "TLS handshake with ... failed: ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    // A fixed mode needs no region to resolve it, so query_region can stay empty below. It is also
    // where the 1100 ms connect timeout expected further down comes from.
    sys.env = {{"AWS_DEFAULTS_MODE", "in-region"}};
    std::vector<std::string> urls;
    http::TransportSettings settings;
    const Sources sources{
        .sys = sys,
        .account = "mailer",
        .query_region = {},
        .connect = [&](const http::TransportSettings& given, const std::string& url) {
          settings = given;
          urls.push_back(url);
          return c.check;
        }};
    const Report report = MakeReport({.region = "eu-west-1", .connect = true}, sources);
    EXPECT_EQ(urls, std::vector<std::string>{"https://email.eu-west-1.amazonaws.com/"});
    EXPECT_EQ(settings.connect_timeout, std::chrono::milliseconds(1100));
    const Stages got = Of(report);
    EXPECT_EQ(got.names, c.names);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.texts, c.texts);
    // A failure must come up as the sole problem, word for word; a completed check must add none
    // and pass its chain on in order.
    if (c.check.failed_stage) {
      EXPECT_EQ(report.problems, std::vector<std::string>{c.check.failure});
    } else {
      EXPECT_EQ(report.problems, std::vector<std::string>{});
      EXPECT_EQ(report.chain, c.check.chain);
    }
    // Both renderings carry every stage's words.
    for (const std::string& text : c.texts) {
      EXPECT_NE(RenderText(report).find(text), std::string::npos) << text;
    }
  }
}

// Both callbacks raise one counter, so zero after the first report rules out either call. "auto"
// is chosen because it is the mode that has to ask for a region.
TEST(MakeReport, NeitherConnectsNorAsksTheMetadataServiceWithoutConnect) {
  fakes::FakeSystem sys;
  sys.env = {{"AWS_DEFAULTS_MODE", "auto"}};
  int asked = 0;
  const Sources sources{.sys = sys,
                        .account = "mailer",
                        .query_region =
                            [&] {
                              ++asked;
                              return std::optional<std::string>("eu-west-1");
                            },
                        .connect =
                            [&](const http::TransportSettings&, const std::string&) {
                              ++asked;
                              return ConnectionCheck{};
                            }};
  Report report = MakeReport({.region = "eu-west-1"}, sources);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(report.stages.empty());

  report = MakeReport({.region = "eu-west-1", .connect = true}, sources);
  // The sum over both reports: 0 from the first, then one region query and one connection check
  // from the second.
  EXPECT_EQ(asked, 2);
  for (const SettingLine& setting : report.settings) {
    if (setting.key != "defaults_mode") continue;
    // The query answered eu-west-1, the same region as the request, which is why "auto" becomes
    // in-region here.
    EXPECT_EQ(setting.note,
              "resolved to in-region, from the instance metadata service's region; connect "
              "timeout 1.1 s, TLS handshake timeout 1.1 s");
  }
}

TEST(MakeReport, ShowsTheSettingsUpToTheValueALoadFailedOn) {
  fakes::FakeSystem sys;
  sys.env = {{"AWS_CA_BUNDLE", "/etc/ca.cer"}, {"AWS_MAX_ATTEMPTS", "4"}};
  // The explicit length matters: the third byte is NUL, so building the string from the bare
  // literal would keep just two of the six bytes.
  sys.files["/etc/ca.cer"] = std::string("\x30\x82\x00\x02\x05\x00", 6);  // DER, not PEM
  const Report report = MakeReport({}, {.sys = sys});
  std::vector<std::string> keys;
  for (const SettingLine& setting : report.settings) keys.push_back(setting.key);
  // The load stops at the bundle, so "ca_bundle" has to be the last key. max_attempts is resolved
  // before it and keeps its value, which is read by its index, 4, below.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"endpoint_url", "use_fips_endpoint", "use_dualstack_endpoint",
                                      "retry_mode", "max_attempts", "ca_bundle"}));
  const SettingLine& bundle = report.settings.back();
  EXPECT_TRUE(bundle.failed);
  EXPECT_EQ(bundle.value, "/etc/ca.cer");
  EXPECT_EQ(bundle.origin, (dispatch::Origin{dispatch::Origin::Kind::kVariable, "AWS_CA_BUNDLE"}));
  EXPECT_TRUE(bundle.note.starts_with("/etc/ca.cer holds a certificate in binary DER form"))
      << bundle.note;
  EXPECT_EQ(report.settings[4].value, "4");
  EXPECT_EQ(report.ca_bundle_content, "der");
  // Stops the test here when there is no failure, as the next line dereferences the optional.
  ASSERT_TRUE(report.load_failure.has_value());
  EXPECT_EQ(report.load_failure->setting, "ca_bundle");
  // The send's own words stay.
  EXPECT_EQ(report.problems, std::vector<std::string>{
                                 "failed to load configuration: failed to load custom CA bundle "
                                 "PEM file"});
}

// Of the twelve variables nine are expected back. AWS_PROFILE and HTTPS_PROXY are left out because
// a send uses them, TERM because nothing about it suggests a send would.
TEST(MakeReport, NamesTheVariablesASendDoesNotUse) {
  fakes::FakeSystem sys;
  sys.env = {{"SSL_CERT_DIR", "/etc/ssl/certs"},
             {"ALL_PROXY", "socks5://p:1080"},
             {"AWS_DEFAULT_REGION", "eu-west-1"},
             {"AWS_SES_ENDPOINT", "https://x"},
             {"AWS_PROFIL", "mail"},
             {"AWS_MAX_RETRIES", "5"},
             {"AWS_CLI_AUTO_PROMPT", "on"},
             {"AWS_ENABLE_ENDPOINT_DISCOVERY", "true"},
             {"AWS_CA_BUNDLE_PATH", "/x"},
             {"AWS_PROFILE", "default"},
             {"HTTPS_PROXY", "http://p:3128"},
             {"TERM", "xterm"}};
  // The same file is stored under both separators, so the profile named by AWS_PROFILE is found
  // whichever way the path is joined.
  sys.files["/home/user/.aws/config"] = "[default]\n";
  sys.files["/home/user\\.aws\\config"] = "[default]\n";
  const Report report = MakeReport({}, {.sys = sys});
  std::vector<std::string> got;
  for (const UnusedVariable& variable : report.unused_variables) {
    // Flattens an entry to name:kind:instead, with the kind as its enumerator's number: 0
    // kElsewhere, 1 kChecked, 2 kNoSetting. Reordering the enum therefore breaks the expected
    // strings. An empty last part, as in "AWS_CLI_AUTO_PROMPT:2:", means there is no near setting
    // to suggest.
    got.push_back(variable.name + ":" + std::to_string(static_cast<int>(variable.kind)) + ":" +
                  variable.instead);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ALL_PROXY:0:HTTPS_PROXY",
                     "AWS_CA_BUNDLE_PATH:2:AWS_CA_BUNDLE",
                     "AWS_CLI_AUTO_PROMPT:2:",
                     "AWS_DEFAULT_REGION:0:the request's region",
                     "AWS_ENABLE_ENDPOINT_DISCOVERY:1:",
                     "AWS_MAX_RETRIES:2:AWS_MAX_ATTEMPTS",
                     "AWS_PROFIL:2:AWS_PROFILE",
                     "AWS_SES_ENDPOINT:2:AWS_ENDPOINT_URL_SES",
                     "SSL_CERT_DIR:0:AWS_CA_BUNDLE",
                 }));
}

TEST(MakeReport, ListsEachProblemOnceAndChecksTheRouteWithoutConnecting) {
  fakes::FakeSystem sys;
  // The bracket of the IPv6 host is never closed, so this does not parse as a URL.
  sys.env = {{"HTTPS_PROXY", "http://[::1"}};
  int connects = 0;
  const Sources sources{.sys = sys,
                        .connect = [&](const http::TransportSettings&, const std::string&) {
                          ++connects;
                          return ConnectionCheck{.failed_stage = Stage::kSetup,
                                                 .failure = "invalid proxy URL in HTTPS_PROXY"};
                        }};
  // In the first round the fake checker is not called, so the problem has to come from
  // MakeReport's own look at the route. In the second the checker returns the same sentence, and
  // the list must still hold it once.
  for (bool connect : {false, true}) {
    SCOPED_TRACE(connect ? "with --connect" : "without");
    const Report report = MakeReport({.region = "eu-west-1", .connect = connect}, sources);
    EXPECT_EQ(report.problems, std::vector<std::string>{"invalid proxy URL in HTTPS_PROXY"});
  }
  // Counted over both rounds: none without connect, one with it.
  EXPECT_EQ(connects, 1);
}

TEST(MakeReport, TellsWhenNothingCouldVerifyAServer) {
  const std::string none =
      "no CA bundle is set and this machine has no trusted root certificates of its own: a send "
      "can verify no server (install the system's CA certificates, or set AWS_CA_BUNDLE or "
      "ca_bundle)";
  struct Case {
    const char* name;
    bool system_roots;
    std::string endpoint;  // AWS_ENDPOINT_URL_SES, when not ""
    std::vector<std::string> problems;
  };
  // Missing roots matter just where a certificate has to be verified: the second case lacks them
  // too, but its endpoint is plain HTTP and no problem is expected.
  const Case cases[] = {
      {"no roots, HTTPS", false, "", {none}},
      {"no roots, plain HTTP", false, "http://127.0.0.1:8005", {}},
      {"the system's roots", true, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    // With the variable left out, the endpoint is made from the region and is https.
    if (!c.endpoint.empty()) sys.env = {{"AWS_ENDPOINT_URL_SES", c.endpoint}};
    const Sources sources{.sys = sys, .system_roots = [&c] { return c.system_roots; }};
    EXPECT_EQ(MakeReport({.region = "eu-west-1"}, sources).problems, c.problems);
  }
}

TEST(RenderText, KeepsEveryLineItsOwn) {
  Report report;
  // Left raw, the newline would start a line that reads like the report's own verdict.
  report.profile = "mail\nusable: everything checked would let a send through";
  report.connect = true;
  // The three bytes are U+202E in UTF-8, the right-to-left override, which would reverse how the
  // text after it is displayed. The hex escape ends before "x" because that is no hex digit.
  report.stages = {{"tls", true, "TLS 1.3 with h port 443, certificate chain: CN=\xE2\x80\xAEx"}};
  // ESC [2J clears a terminal's screen, so the escape byte has to be printed as visible text.
  report.problems = {"a\x1B[2Jb"};
  const std::string text = RenderText(report);
  EXPECT_NE(text.find("mail\\x0Ausable: everything"), std::string::npos) << text;
  EXPECT_NE(text.find("CN=\\u202Ex"), std::string::npos) << text;
  EXPECT_NE(text.find("  a\\x1B[2Jb\n"), std::string::npos) << text;
  // The escaped form being present does not rule out a raw copy elsewhere in the text; this does.
  EXPECT_EQ(text.find("\nusable"), std::string::npos) << text;
}

}  // namespace
}  // namespace check
