#include "check/report.h"

#include <chrono>
#include <string_view>
#include <tuple>
#include <utility>

#include "common/send_request.h"
#include "common/url.h"
#include "dispatch/send_email.h"
#include "http/proxy.h"
#include "http/transport_words.h"

namespace check {
namespace {

using dispatch::AutoBasis;
using dispatch::Origin;
// "3.1 s", "30 s".
std::string Seconds(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

std::string_view AutoWords(AutoBasis basis) {
  switch (basis) {
    case AutoBasis::kExecutionEnvironment:
      return "from AWS_EXECUTION_ENV's region";
    case AutoBasis::kInstanceMetadata:
      return "from the instance metadata service's region";
    case AutoBasis::kNoAnswer:
      return "the instance metadata service named no region";
    case AutoBasis::kMetadataDisabled:
      return "the instance metadata service is turned off (AWS_EC2_METADATA_DISABLED)";
    case AutoBasis::kNotAsked:
      return "the instance metadata service is asked only with --connect";
    case AutoBasis::kNotAuto:
      break;
  }
  return "";
}

std::string DefaultsModeNote(const dispatch::ClientConfig& config,
                             const dispatch::ConfigAccount& account) {
  std::string note;
  if (account.configured_defaults_mode == "auto") {
    note = "resolved to " + config.DefaultsMode + ", " +
           std::string(AutoWords(account.auto_basis)) + "; ";
  }
  return note + "connect timeout " + Seconds(config.ConnectTimeout) + ", TLS handshake timeout " +
         Seconds(config.TlsHandshakeTimeout);
}

std::string CaBundleNote(const dispatch::ConfigAccount& account) {
  if (account.ca_bundle_path.empty()) return "the system's trusted roots";
  const int count = account.ca_bundle_certificates;
  return std::to_string(count) + (count == 1 ? " certificate" : " certificates") +
         ", trusted instead of the system's roots";
}

// The words for the proxy against the endpoint's host (null without one); a proxy URL that
// cannot be used is also a problem.
std::string ProxyNote(const dispatch::ClientConfig& config, const std::string* host,
                      std::vector<std::string>& problems) {
  if (config.HttpsProxy.empty()) return "none: straight to the endpoint";
  if (Result<http::ProxyRoute> route =
          http::ParseProxyUrl(config.HttpsProxy, config.HttpsProxyVariable);
      !route) {
    problems.push_back(route.error().text);
    return route.error().text;
  }
  if (host == nullptr) return "NO_PROXY: \"" + config.NoProxy + "\"";
  if (http::ProxyExcluded(*host, config.NoProxy)) {
    return "NO_PROXY excludes the endpoint's host: a send goes straight to it";
  }
  return "a send to the endpoint's host goes through it";
}

std::vector<SettingLine> Settings(const dispatch::ClientConfig& config,
                                  const dispatch::ConfigAccount& account, std::string proxy_note) {
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  const std::string retry =
      config.Retry == dispatch::RetryMode::kAdaptive ? "adaptive" : "standard";
  return {
      {"endpoint_url", "endpoint URL", MaskedUserInfo(config.EndpointOverride.value_or("")),
       account.endpoint, config.EndpointOverride ? "" : "the region's endpoint"},
      {"use_fips_endpoint", "FIPS endpoint", flag(config.UseFips), account.fips, ""},
      {"use_dualstack_endpoint", "dual-stack endpoint", flag(config.UseDualStack),
       account.dual_stack, ""},
      {"defaults_mode", "defaults mode", account.configured_defaults_mode, account.defaults_mode,
       DefaultsModeNote(config, account)},
      {"retry_mode", "retry mode", retry, account.retry_mode, ""},
      {"max_attempts", "maximum attempts", std::to_string(config.MaxAttempts), account.max_attempts,
       config.MaxAttempts < 0 ? "no limit but the retry quota" : ""},
      {"ca_bundle", "CA bundle", account.ca_bundle_path, account.ca_bundle, CaBundleNote(account)},
      {"https_proxy", "proxy", MaskedUserInfo(config.HttpsProxy),
       config.HttpsProxy.empty() ? Origin{}
                                 : Origin{Origin::Kind::kVariable, config.HttpsProxyVariable},
       std::move(proxy_note)},
      {"sdk_ua_app_id", "user agent app id", config.AppId, account.app_id, ""},
  };
}

std::string_view StageName(http::Stage stage, bool secure) {
  switch (stage) {
    case http::Stage::kSetup:
      return "setup";
    case http::Stage::kLookup:
      return "lookup";
    case http::Stage::kConnect:
      return "connect";
    case http::Stage::kTunnel:
      return "tunnel";
    case http::Stage::kHandshake:
      return "tls";
    default:
      return secure ? "tls" : "connect";
  }
}

// The stages of the connection as far as they went, each in the transport's words.
void AddConnection(const http::ConnectionCheck& check, Report& report) {
  using http::Stage;
  const Stage failed = check.failed_stage.value_or(Stage::kBody);  // past every stage checked
  auto stage = [&](Stage at, std::string text) {
    if (failed < at) return false;
    if (failed == at) {
      report.stages.push_back({std::string(StageName(at, check.secure)), false, check.failure});
      report.problems.push_back(check.failure);
      return false;
    }
    report.stages.push_back({std::string(StageName(at, check.secure)), true, std::move(text)});
    return true;
  };
  const std::string dialed = check.through_proxy ? "proxy " + check.proxy_host : check.host;
  std::string addresses;
  for (const std::string& address : check.addresses) {
    addresses += (addresses.empty() ? "" : ", ") + address;
  }
  report.addresses = check.addresses;
  if (failed == Stage::kSetup) {
    stage(Stage::kSetup, "");
    return;
  }
  if (!stage(Stage::kLookup, check.looked_up ? dialed + " is at " + addresses
                                             : dialed + " is an address: nothing to look up")) {
    return;
  }
  if (!stage(Stage::kConnect,
             "connected to " + (check.through_proxy
                                    ? "proxy " + http::Where(check.proxy_host, check.proxy_port)
                                    : http::Where(check.host, check.port)))) {
    return;
  }
  if (check.through_proxy && check.secure &&
      !stage(Stage::kTunnel,
             "the proxy opened a tunnel to " + http::Where(check.host, check.port))) {
    return;
  }
  if (!check.secure) {
    if (failed != Stage::kBody) stage(failed, "");  // a failure past the stages above
    return;
  }
  std::string chain;
  for (const std::string& subject : check.chain) chain += (chain.empty() ? "" : "; ") + subject;
  std::string text = (check.tls_version.empty() ? "TLS" : check.tls_version) + " with " +
                     http::Where(check.host, check.port) + ", certificate chain: " + chain;
  if (stage(Stage::kHandshake, std::move(text))) {
    report.tls_version = check.tls_version;
    report.chain = check.chain;
  } else if (failed > Stage::kHandshake && failed != Stage::kBody) {
    stage(failed, "");
  }
}

}  // namespace

Report MakeReport(const Options& options, const Sources& sources) {
  Report report;
  report.account = sources.account;
  report.region = options.region;
  report.connect = options.connect;

  dispatch::ConfigAccount account;
  const SendRequest request{.Region = options.region.value_or("")};
  Result<dispatch::ClientConfig> config = dispatch::LoadConfig(
      request, sources.sys, options.connect ? sources.query_region : dispatch::RegionQuery(),
      &account);

  report.home = account.home;
  const std::tuple<const char*, const std::string&, const dispatch::SharedFileOutcome&> files[] = {
      {"config", account.files.config, account.outcomes.config},
      {"credentials", account.files.credentials, account.outcomes.credentials}};
  for (const auto& [kind, path, outcome] : files) {
    report.files.push_back({kind, path, outcome.state,
                            outcome.failure.empty()
                                ? ""
                                : Wrap(dispatch::kConfigFailure, Error{outcome.failure}).text});
  }
  report.profile = account.profile;
  report.profile_origin = account.profile_origin;
  report.profile_exists = account.profile_exists;
  report.profile_access_key = account.profile_has_access_key;
  report.profile_secret_key = account.profile_has_secret_key;

  if (!config) {
    report.problems.push_back(Wrap(dispatch::kConfigFailure, config.error()).text);
    return report;
  }
  Result<dispatch::Endpoint> endpoint = Fail("");
  if (options.region) {
    endpoint = dispatch::SendEndpoint(*config);
    if (endpoint) {
      report.endpoint = MaskedUserInfo(endpoint->Url());
    } else {
      report.problems.push_back(Wrap(dispatch::kSendFailure, endpoint.error()).text);
    }
  }
  report.settings = Settings(
      *config, account, ProxyNote(*config, endpoint ? &endpoint->host : nullptr, report.problems));
  if (options.connect && endpoint && sources.connect) {
    AddConnection(sources.connect(dispatch::TransportSettingsFor(*config), endpoint->Url()),
                  report);
  }
  // No credentials of the configured URLs in any text, whatever a failure quoted.
  for (std::string& problem : report.problems) {
    problem = RedactCredentials(RedactCredentials(std::move(problem), config->HttpsProxy),
                                config->EndpointOverride.value_or(""));
  }
  return report;
}

}  // namespace check
