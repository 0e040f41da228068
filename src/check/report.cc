/*
 * Works out what a send would do and fills a Report with it. MakeReport runs dispatch::LoadConfig
 * once and takes the findings from the ConfigAccount it fills, also when the load fails. After a
 * good load AddEndpoint resolves the endpoint, lists the settings and checks the route or the
 * connection; after a failed one AddSettings runs without an endpoint. What would stop a send goes
 * to problems and decides the verdict, while notes leave it alone. Both lists are filled through
 * AddOnce, since two checks can meet the same failure.
 */
#include "check/report.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <tuple>
#include <utility>

#include "check/edit_distance.h"
#include "common/ascii.h"
#include "common/send_request.h"
#include "common/url.h"
#include "dispatch/config_env.h"
#include "dispatch/endpoint.h"
#include "dispatch/partitions.h"
#include "dispatch/send_email.h"
#include "http/proxy.h"
#include "http/transport_words.h"
#include "platform/build_info.h"

namespace check {
namespace {

using dispatch::AutoBasis;
using dispatch::BundleContent;
using dispatch::Origin;
using dispatch::SettingId;
using State = dispatch::SharedFileOutcome::State;

// Adds `text` to `list` unless it is there already: a report tells each thing once.
void AddOnce(std::vector<std::string>& list, std::string text) {
  // Texts are compared whole, so two wordings of one failure would both stay.
  if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// "3.1 s", "30 s".
std::string Seconds(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (long long rest = ms % 1000; rest != 0) {
    // Adding 1000 and dropping the first digit keeps leading zeros: 3050 ms leaves 50, which
    // becomes 1050, then "050", then "05", and reads "3.05 s". The trimming ends at a digit other
    // than 0, which exists because rest is not 0.
    std::string fraction = std::to_string(1000 + rest).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + " s";
}

// Gives "" for kNotAuto; DefaultsModeNote asks only when the configured mode is "auto".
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

std::string DefaultsModeNote(const dispatch::ConfigAccount& account) {
  const dispatch::ClientConfig& config = account.config;
  std::string note;
  // Tests the mode as configured, not as resolved: config.DefaultsMode already holds what "auto"
  // turned into. The timeouts follow in either case.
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

// Gives "" for a bundle that was not read, which RenderJson writes as null.
std::string_view ContentName(BundleContent content) {
  switch (content) {
    case BundleContent::kPem:
      return "pem";
    case BundleContent::kDer:
      return "der";
    case BundleContent::kUtf16:
      return "utf-16";
    case BundleContent::kNeither:
      return "neither";
    case BundleContent::kNotRead:
      break;
  }
  return "";
}

// What a bundle the load failed on holds, where that is not PEM text; "" otherwise.
std::string ContentNote(const dispatch::ConfigAccount& account) {
  // PEM text gets no note: its form is the right one, so the load's own error has to explain the
  // failure.
  const std::string& path = account.ca_bundle_path;
  switch (account.ca_bundle_content) {
    case BundleContent::kDer:
      return path +
             " holds a certificate in binary DER form, not PEM text: convert it (openssl x509 "
             "-inform der -in FILE -out ca.pem, or on Windows certutil -encode FILE ca.pem)";
    case BundleContent::kUtf16:
      return path +
             " is UTF-16 text, which holds no PEM certificate a send reads: save it as "
             "UTF-8 or ASCII";
    case BundleContent::kNeither:
      return path + " holds neither PEM text, nor a DER certificate, nor UTF-16 text";
    case BundleContent::kPem:
    case BundleContent::kNotRead:
      break;
  }
  return "";
}

// The words for the proxy against the endpoint's host (null without one). A proxy URL that
// cannot be used is a problem here only without a host to check the route to.
std::string ProxyNote(const dispatch::ClientConfig& config, const std::string* host,
                      std::vector<std::string>& problems) {
  // The order matters: NO_PROXY is tested before the URL is parsed, so an unusable proxy URL draws
  // no complaint when the endpoint's host is excluded.
  if (config.HttpsProxy.empty()) return "none: straight to the endpoint";
  if (host != nullptr && http::ProxyExcluded(*host, config.NoProxy)) {
    return "NO_PROXY excludes the endpoint's host: a send goes straight to it";
  }
  if (Result<http::ProxyRoute> route =
          http::ParseProxyUrl(config.HttpsProxy, config.HttpsProxyVariable);
      !route) {
    // With a host the error is only the setting's note here; AddEndpoint goes on to check the
    // route or connect, and adds what fails there to the problems.
    if (host == nullptr) AddOnce(problems, route.error().text);
    return route.error().text;
  }
  // Whether the proxy applies cannot be told without a host, so the exclusions are shown as they
  // are, in quotes because they may be empty.
  if (host == nullptr) return "NO_PROXY: \"" + config.NoProxy + "\"";
  return "a send to the endpoint's host goes through it";
}

// The settings of the report, in its order, with their names in both forms.
struct SettingName {
  // The id ties a row to what the load resolved or failed on, the key goes into the JSON and the
  // load failure, and the label into the text.
  SettingId id;
  const char* key;
  const char* label;
};
// A new setting needs a row here and a case in Resolved. Without the row it is not listed, and a
// load that failed on it would be reported without a setting's name.
constexpr SettingName kSettings[] = {
    {SettingId::kEndpointUrl, "endpoint_url", "endpoint URL"},
    {SettingId::kFips, "use_fips_endpoint", "FIPS endpoint"},
    {SettingId::kDualStack, "use_dualstack_endpoint", "dual-stack endpoint"},
    {SettingId::kDefaultsMode, "defaults_mode", "defaults mode"},
    {SettingId::kRetryMode, "retry_mode", "retry mode"},
    {SettingId::kMaxAttempts, "max_attempts", "maximum attempts"},
    {SettingId::kCaBundle, "ca_bundle", "CA bundle"},
    {SettingId::kProxy, "https_proxy", "proxy"},
    {SettingId::kAppId, "sdk_ua_app_id", "user agent app id"},
};

// A resolved setting's value, where it came from and what follows from it.
SettingLine Resolved(const SettingName& name, const dispatch::ConfigAccount& account,
                     const std::string& proxy_note) {
  const dispatch::ClientConfig& config = account.config;
  auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
  // Only the names are set here; each case below adds the value and, where there is more to say, a
  // note.
  SettingLine line{.key = name.key, .label = name.label};
  switch (name.id) {
    case SettingId::kEndpointUrl:
      // Without an override the value is empty, which the text report shows as "(none)", and the
      // note says what is used instead.
      line.value = MaskedUserInfo(config.EndpointOverride.value_or(""));
      line.origin = account.endpoint;
      if (!config.EndpointOverride) line.note = "the region's endpoint";
      break;
    case SettingId::kFips:
      line.value = flag(config.UseFips);
      line.origin = account.fips;
      break;
    case SettingId::kDualStack:
      line.value = flag(config.UseDualStack);
      line.origin = account.dual_stack;
      break;
    case SettingId::kDefaultsMode:
      line.value = account.configured_defaults_mode;
      line.origin = account.defaults_mode;
      line.note = DefaultsModeNote(account);
      break;
    case SettingId::kRetryMode:
      // Every mode but kAdaptive reads as "standard", so a further mode would need a word of its
      // own here.
      line.value = config.Retry == dispatch::RetryMode::kAdaptive ? "adaptive" : "standard";
      line.origin = account.retry_mode;
      break;
    case SettingId::kMaxAttempts:
      line.value = std::to_string(config.MaxAttempts);
      line.origin = account.max_attempts;
      // A negative number means no limit: -1 is shown as it is, with this note beside it.
      if (config.MaxAttempts < 0) line.note = "no limit but the retry quota";
      break;
    case SettingId::kCaBundle:
      line.value = account.ca_bundle_path;
      line.origin = account.ca_bundle;
      line.note = CaBundleNote(account);
      break;
    case SettingId::kProxy:
      line.value = MaskedUserInfo(config.HttpsProxy);
      // The origin is put together here from the variable's name in the config. Without a proxy
      // there is no variable to name, and the line keeps the origin it was created with.
      if (!config.HttpsProxy.empty()) {
        line.origin = Origin{Origin::Kind::kVariable, config.HttpsProxyVariable};
      }
      line.note = proxy_note;
      break;
    case SettingId::kAppId:
      line.value = config.AppId;
      line.origin = account.app_id;
      break;
  }
  return line;
}

// The lines of the settings the load resolved, and of the one it failed on.
void AddSettings(const dispatch::ConfigAccount& account, const std::string& proxy_note,
                 Report& report) {
  const std::optional<dispatch::FailedValue>& failed = account.failed;
  // Each row gives at most one line: resolved, else failed, else nothing. A load that stopped
  // early thus shows just the settings it got to.
  for (const SettingName& name : kSettings) {
    if (std::ranges::find(account.resolved, name.id) != account.resolved.end()) {
      report.settings.push_back(Resolved(name, account, proxy_note));
    } else if (failed && failed->setting == name.id) {
      // Value and origin come from the record of the failure, since this setting is not among the
      // resolved ones.
      report.settings.push_back(
          {.key = name.key,
           .label = name.label,
           .value = MaskedUserInfo(failed->value),
           .origin = failed->origin,
           .note = name.id == SettingId::kCaBundle ? ContentNote(account) : "",
           .failed = true});
    }
  }
  if (failed) {
    // Stays empty when the failure belongs to no row of the table, such as an unknown profile or a
    // broken file; RenderText then gives it a line of its own.
    std::string setting;
    for (const SettingName& name : kSettings) {
      if (failed->setting == name.id) setting = name.key;
    }
    report.load_failure = FailureLine{setting, failed->origin, MaskedUserInfo(failed->value)};
  }
  // Set whether or not the load failed, unlike the note on the bundle's content, which only a
  // failed one gets.
  report.ca_bundle_content = ContentName(account.ca_bundle_content);
}

void AddFiles(const dispatch::ConfigAccount& account, Report& report) {
  // The tuples hold references into the account, so they are good only while it lives.
  const std::tuple<const char*, const std::string&, const dispatch::SharedFileOutcome&> files[] = {
      {"config", account.files.config, account.outcomes.config},
      {"credentials", account.files.credentials, account.outcomes.credentials}};
  for (const auto& [kind, path, outcome] : files) {
    // The failure is wrapped in kConfigFailure just as MakeReport wraps the load's error, so the
    // file's entry and the problem start alike.
    report.files.push_back(
        {.kind = kind,
         .path = path,
         .state = outcome.state,
         .reason = outcome.reason,
         .failure = outcome.failure.empty()
                        ? ""
                        : Wrap(dispatch::kConfigFailure, Error{outcome.failure}).text,
         .byte_order_mark = outcome.byte_order_mark,
         .utf16 = outcome.utf16});
    const std::string file = std::string("the ") + kind + " file " + path;
    // A note and not a problem, because the send goes on without the file and the verdict can
    // still be usable.
    if (outcome.state == State::kUnopenable) {
      AddOnce(report.notes,
              "a send goes on without " + file + ", which it cannot open (" + outcome.reason + ")");
    }
    if (outcome.state == State::kRead && outcome.utf16) {
      AddOnce(report.notes, file +
                                " looks like UTF-16 text, in which a send finds no setting: "
                                "save it as UTF-8");
    }
  }
}

// ---- Variables a send does not use ----------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
  // Where the platform ignores case in variable names, aws_profile and AWS_PROFILE are one
  // variable; elsewhere they are two.
  return platform::kVariableNamesIgnoreCase ? EqualsIgnoringAsciiCase(a, b) : a == b;
}

// Variables people set for other tools, or for a send that takes these from its request.
struct Elsewhere {
  std::string_view name;
  std::string_view instead;
};
// Matched with exact case, which is why http_proxy and HTTP_PROXY each have a row. The two region
// variables are passed over when RegionVariablesUsed says that the load read them.
constexpr Elsewhere kCommonlySet[] = {
    {"SSL_CERT_FILE", "AWS_CA_BUNDLE"},
    {"SSL_CERT_DIR", "AWS_CA_BUNDLE"},
    {"CURL_CA_BUNDLE", "AWS_CA_BUNDLE"},
    {"REQUESTS_CA_BUNDLE", "AWS_CA_BUNDLE"},
    {"NODE_EXTRA_CA_CERTS", "AWS_CA_BUNDLE"},
    {"http_proxy", "HTTPS_PROXY"},
    {"HTTP_PROXY", "HTTPS_PROXY"},
    {"ALL_PROXY", "HTTPS_PROXY"},
    {"all_proxy", "HTTPS_PROXY"},
    {"AWS_REGION", "the request's region"},
    {"AWS_DEFAULT_REGION", "the request's region"},
    {"AWS_ACCESS_KEY_ID", "the request's keys"},
    {"AWS_SECRET_ACCESS_KEY", "the request's keys"},
    {"AWS_SESSION_TOKEN", "the request's keys"},
};

// Splits at underscores and drops "AWS" and empty parts: AWS_MAX_ATTEMPTS gives MAX and ATTEMPTS.
// The words are views into the name's text, which must outlive them.
std::vector<std::string_view> Words(std::string_view name) {
  std::vector<std::string_view> words;
  while (!name.empty()) {
    // With no underscore left, find gives npos and min turns it into the length of the rest. The
    // min further down keeps remove_prefix from going past the end after the last word.
    const std::size_t end = std::min(name.find('_'), name.size());
    if (std::string_view word = name.substr(0, end); !word.empty() && word != "AWS") {
      words.push_back(word);
    }
    name.remove_prefix(std::min(end + 1, name.size()));
  }
  return words;
}

// The variable of a send's settings that an AWS_ name that is none most likely meant: the one
// that shares the most of its words, the nearer in spelling among equals; else one at most two
// letters off; else none.
std::string_view Nearest(std::string_view name) {
  const std::vector<std::string_view> words = Words(name);
  std::string_view best;
  std::size_t best_shared = 0;
  std::size_t best_distance = 0;
  for (const dispatch::VariableRead& read : dispatch::VariablesRead()) {
    // Only a variable that a send uses is worth suggesting, not one that is merely checked.
    if (!read.used || !read.name.starts_with("AWS_")) continue;
    std::size_t shared = 0;
    for (std::string_view word : Words(read.name)) {
      // Counts the candidate's words that occur anywhere in the name, whatever their order.
      shared += std::ranges::any_of(words, [&](std::string_view w) { return SameName(w, word); });
    }
    const std::size_t distance = EditDistance(name, read.name);
    // AWS_PROFLE shares no word with AWS_PROFILE but is one letter off, so that candidate stays;
    // with no word in common and a distance of 3 it would be dropped.
    if (shared == 0 && distance > 2) continue;
    // The first candidate is taken whatever its figures, as the zeros to begin with are no real
    // score. After that only a strictly better one replaces it, so on a full tie the earlier entry
    // of VariablesRead stays.
    if (best.empty() || shared > best_shared ||
        (shared == best_shared && distance < best_distance)) {
      best = read.name;
      best_shared = shared;
      best_distance = distance;
    }
  }
  return best;
}

// The region variables are read for defaults mode "auto" under AWS_EXECUTION_ENV alone.
bool RegionVariablesUsed(const dispatch::ConfigAccount& account) {
  return account.configured_defaults_mode == "auto" &&
         account.auto_basis == AutoBasis::kExecutionEnvironment;
}

void AddUnusedVariables(const platform::System& sys, const dispatch::ConfigAccount& account,
                        Report& report) {
  std::vector<std::string> names = sys.VariableNames();
  // Sorted, so that the report does not depend on the order in which the system lists its
  // variables.
  std::ranges::sort(names);
  for (const std::string& name : names) {
    // The first test that matches decides: the table of commonly set names, then the variables the
    // load reads, then the AWS_ prefix. Other names are passed over in silence.
    const auto common = std::ranges::find_if(
        kCommonlySet, [&](const Elsewhere& known) { return known.name == name; });
    const bool region = name == "AWS_REGION" || name == "AWS_DEFAULT_REGION";
    // A region variable that is in use goes on to the search among the variables read, instead of
    // being listed as one to set elsewhere.
    if (common != std::end(kCommonlySet) && !(region && RegionVariablesUsed(account))) {
      report.unused_variables.push_back(
          {name, UnusedVariable::Kind::kElsewhere, std::string(common->instead)});
      continue;
    }
    const auto read = std::ranges::find_if(
        dispatch::VariablesRead(),
        [&](const dispatch::VariableRead& known) { return SameName(known.name, name); });
    if (read != dispatch::VariablesRead().end()) {
      // A variable that a send does use matches too, and is left out of the list.
      if (!read->used) report.unused_variables.push_back({name, UnusedVariable::Kind::kChecked});
      continue;
    }
    // The length test leaves out the bare prefix, which has no name after it to compare.
    if (name.size() > 4 && SameName(name.substr(0, 4), "AWS_")) {
      report.unused_variables.push_back(
          {name, UnusedVariable::Kind::kNoSetting, std::string(Nearest(name))});
    }
  }
}

// ---- The connection -------------------------------------------------------------------------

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

// The subject names of a chain in one line; an empty subject keeps its place.
std::string ChainWords(const std::vector<std::string>& chain) {
  // Separated by semicolons, since a subject name can hold commas itself.
  std::string words;
  for (const std::string& subject : chain) {
    words += (words.empty() ? "" : "; ") + (subject.empty() ? "(an empty subject)" : subject);
  }
  return words;
}

// The stages of the connection as far as they went, each in the transport's words.
void AddConnection(const http::ConnectionCheck& check, Report& report) {
  using http::Stage;
  // The comparisons below rest on the order in which http::Stage declares its stages.
  const Stage failed = check.failed_stage.value_or(Stage::kBody);  // past every stage checked
  report.chain = check.chain;  // on a failed handshake, what the server sent
  report.proxy_answer = check.proxy_answer;
  // Reports one stage and returns whether to go on. If the failure came earlier it adds nothing,
  // if it came here a failed line and a problem, and if later or never an ok line. With a failure
  // at kConnect, lookup is ok, connect is FAILED, and the function returns before the tunnel.
  auto stage = [&](Stage at, std::string text) {
    if (failed < at) return false;
    if (failed == at) {
      std::string words = check.failure;
      if (!check.proxy_answer.empty()) words += " (its status line: " + check.proxy_answer + ")";
      if (at == Stage::kHandshake && !check.chain.empty()) {
        words += "; the server sent: " + ChainWords(check.chain);
      }
      report.stages.push_back({std::string(StageName(at, check.secure)), false, words});
      // The problem gets the bare failure; the proxy's status line and the server's chain stay
      // with the stage's own text.
      AddOnce(report.problems, check.failure);
      return false;
    }
    report.stages.push_back({std::string(StageName(at, check.secure)), true, std::move(text)});
    return true;
  };
  // Behind a proxy it is the proxy's name that gets looked up, so the lookup line must name that
  // and not the endpoint's host.
  const std::string dialed = check.through_proxy ? "proxy " + check.proxy_host : check.host;
  std::string addresses;
  for (const std::string& address : check.addresses) {
    addresses += (addresses.empty() ? "" : ", ") + address;
  }
  report.addresses = check.addresses;
  // Nothing was looked up yet, so the one line is the failure; the empty text is not used for a
  // failed stage.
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
  // The tunnel is a stage only for a secure endpoint behind a proxy; without one of the two it is
  // skipped, not reported as ok.
  if (check.through_proxy && check.secure &&
      !stage(Stage::kTunnel,
             "the proxy opened a tunnel to " + http::Where(check.host, check.port))) {
    return;
  }
  if (!check.secure) {
    if (failed != Stage::kBody) stage(failed, "");  // a failure past the stages above
    return;
  }
  std::string text = (check.tls_version.empty() ? "TLS" : check.tls_version) + " with " +
                     http::Where(check.host, check.port) +
                     ", certificate chain: " + ChainWords(check.chain);
  if (stage(Stage::kHandshake, std::move(text))) {
    report.tls_version = check.tls_version;
  } else if (failed > Stage::kHandshake && failed != Stage::kBody) {
    stage(failed, "");
  }
}

// The endpoint a send in the report's region would use, and what would stop a send to it
// before anything is sent: the endpoint rules, the transport's own checks, the connection.
void AddEndpoint(const Options& options, const Sources& sources,
                 const dispatch::ConfigAccount& account, Report& report) {
  const dispatch::ClientConfig& config = account.config;
  // An empty failure stands for "no endpoint": without a region nothing replaces it, and the
  // function returns once the settings are listed.
  Result<dispatch::Endpoint> endpoint = Fail("");
  if (options.region) {
    endpoint = dispatch::SendEndpoint(config);
    if (endpoint) {
      // Masked for the report only; the checks further down are given the URL as it is.
      report.endpoint = MaskedUserInfo(endpoint->Url());
      // With an override region_listed stays unset, and the JSON shows null for it.
      if (!config.EndpointOverride) {
        const std::string region = dispatch::HostRegion(config.Region);
        report.region_listed = dispatch::ListedByName(region);
        if (!*report.region_listed) {
          AddOnce(report.notes, "no partition lists the region " + region +
                                    " by name: a send still tries " + report.endpoint +
                                    ", as it does for a region newer than its table");
        }
      }
    } else {
      AddOnce(report.problems, Wrap(dispatch::kSendFailure, endpoint.error()).text);
    }
  }
  // Done before the return below, so that the settings are listed even when there is no endpoint.
  // The host pointer reaches into the local endpoint and is used only during this call.
  AddSettings(account, ProxyNote(config, endpoint ? &endpoint->host : nullptr, report.problems),
              report);
  if (!endpoint) return;
  const http::TransportSettings settings = dispatch::TransportSettingsFor(config);
  // Either the connection is tried or the route is checked without one, not both. The source is
  // tested before it is called, so a caller may leave it out.
  if (options.connect && sources.connect) {
    AddConnection(sources.connect(settings, endpoint->Url()), report);
  } else if (Result<void> route = http::CheckBeforeConnecting(settings, endpoint->Url()); !route) {
    AddOnce(report.problems, route.error().text);
  }
}

}  // namespace

// The order matters: the load fills the account that the later steps read, and AddEndpoint must
// set report.endpoint before the test for trusted roots looks at it.
Report MakeReport(const Options& options, const Sources& sources) {
  Report report;
  report.account = sources.account;
  report.region = options.region;
  report.connect = options.connect;

  dispatch::ConfigAccount account;
  const SendRequest request{.Region = options.region.value_or("")};
  // Without --connect a default RegionQuery is passed in place of the source's own, so a check
  // that was not asked to use the network does not put the region question to the metadata
  // service.
  Result<dispatch::ClientConfig> config = dispatch::LoadConfig(
      request, sources.sys, options.connect ? sources.query_region : dispatch::RegionQuery(),
      &account);

  report.home = account.home;
  // Runs before the load's result is looked at, so the files and the profile show in a failed
  // report too.
  AddFiles(account, report);
  report.profile = account.profile;
  report.profile_origin = account.profile_origin;
  report.profile_exists = account.profile_exists;
  report.profile_access_key = account.profile_has_access_key;
  report.profile_secret_key = account.profile_has_secret_key;

  if (config) {
    AddEndpoint(options, sources, account, report);
    // Roots matter only for an https endpoint with no bundle set. The prefix test also fails for
    // an empty endpoint, so nothing is added when none was resolved, and system_roots is called
    // only after the other tests pass.
    if (account.ca_bundle_path.empty() && report.endpoint.starts_with("https://") &&
        sources.system_roots && !sources.system_roots()) {
      AddOnce(report.problems,
              "no CA bundle is set and this machine has no trusted root certificates of its own: "
              "a send can verify no server (install the system's CA certificates, or set "
              "AWS_CA_BUNDLE or ca_bundle)");
    }
  } else {
    AddOnce(report.problems, Wrap(dispatch::kConfigFailure, config.error()).text);
    // No endpoint is worked out after a failed load, so the proxy is judged without a host, and a
    // proxy URL that cannot be used is added as a problem too.
    AddSettings(account, ProxyNote(account.config, nullptr, report.problems), report);
  }
  AddUnusedVariables(sources.sys, account, report);
  return report;
}

}  // namespace check
