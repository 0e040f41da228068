// Resolves the client configuration: the request's region and keys, then every other setting
// from the environment, else from the selected profile of the shared files.
#include "dispatch/config.h"

#include <string_view>

#include "common/ascii.h"
#include "dispatch/config_env.h"
#include "dispatch/config_profile.h"
#include "dispatch/config_values.h"
#include "dispatch/shared_files.h"
#include "platform/build_info.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;

// A forward slash counts on every OS, so a home directory written with "/" where the native
// separator differs gets no second one. An empty path has no separator at its end.
bool EndsWithSeparator(const std::string& path) {
  return !path.empty() && (path.back() == '/' || path.back() == platform::kPathSeparator);
}

// `folder` and `name` with one separator between them, as this OS writes one: a home
// directory of "/" or "C:\\" ends in one already.
std::string InFolder(const std::string& folder, std::string_view name) {
  // A home of "/" gives "/.aws", and "/home/me" gives "/home/me/.aws".
  return folder + (EndsWithSeparator(folder) ? "" : std::string(1, platform::kPathSeparator)) +
         std::string(name);
}

// A leading "~" stands for the home directory, as in a shell.
std::string ExpandHome(const std::string& path, const std::string& home) {
  // With no known home directory the path goes back as written, "~" included, and the later read
  // is tried on that literal name.
  if (home.empty() || path.empty() || path[0] != '~') return path;
  if (path.size() == 1) return home;
  // Both slashes are taken on every OS. substr(2) drops "~/" so that InFolder can put its own
  // separator in: "~/ca.pem" under "/home/me" becomes "/home/me/ca.pem". A form such as "~bob/x"
  // falls through and is returned unchanged, because other users' home directories are not looked
  // up.
  if (path[1] == '/' || path[1] == '\\') return InFolder(home, path.substr(2));
  return path;
}

// Chooses each file on its own, so one may come from its variable and the other from the default
// folder. An empty string in the result means there is no path for that file.
SharedFilePaths FilePaths(const EnvConfig& env, const std::string& home) {
  auto pick = [&](const std::string& configured, std::string_view file) {
    if (!configured.empty()) return ExpandHome(configured, home);
    // Without a home directory there is no default file to look for.
    return home.empty() ? std::string() : InFolder(InFolder(home, ".aws"), file);
  };
  return {pick(env.ConfigFile, "config"), pick(env.CredentialsFile, "credentials")};
}

Origin FromVariable(std::string_view name) { return {Origin::Kind::kVariable, std::string(name)}; }
Origin FromProfile(std::string_view key) { return {Origin::Kind::kProfile, std::string(key)}; }

// The first of the environment's and the profile's values that is set, and where it came from.
template <typename T>
std::optional<T> Either(const std::optional<T>& env, std::string_view variable,
                        const std::optional<T>& profile, std::string_view key, Origin& origin) {
  // The test is for presence, not truth: a switch set to false in the environment still beats a
  // true in the profile. When neither is set, `origin` is not touched, so a caller that passes a
  // fresh Origin ends up with kDefault.
  if (env)
    origin = FromVariable(variable);
  else if (profile)
    origin = FromProfile(key);
  return env ? env : profile;
}

// The same choice for plain strings, where empty stands for unset. The values are wrapped as
// optionals so that the template above decides, and "" comes back when neither place has one.
std::string Either(const std::string& env, std::string_view variable, const std::string& profile,
                   std::string_view key, Origin& origin) {
  auto set = [](const std::string& value) {
    return value.empty() ? std::nullopt : std::optional<std::string>(value);
  };
  return Either(set(env), variable, set(profile), key, origin).value_or("");
}

std::optional<std::string> EndpointOverride(const EnvConfig& env, const ProfileConfig& profile,
                                            Origin& origin) {
  // The environment's switch settles this alone when it is set: false there keeps configured
  // endpoints in use even if the profile says true. Returning here leaves `origin` at what the
  // caller passed in.
  if (env.IgnoreConfiguredEndpointUrls.value_or(
          profile.IgnoreConfiguredEndpointUrls.value_or(false))) {
    return std::nullopt;
  }
  // The general endpoint comes first, as the fallback for the SES one below. A set-but-empty
  // variable becomes "" here, so the profile's endpoint_url can still be used.
  std::string url = Either(env.EndpointUrl.value_or(""), "AWS_ENDPOINT_URL", profile.EndpointUrl,
                           "endpoint_url", origin);
  // Set-but-empty AWS_ENDPOINT_URL still skips the profile's ses endpoint, so test presence.
  if (!env.EndpointUrl || env.EndpointUrlSes) {
    // The SES endpoint replaces the general one together with its origin, so the two stay in step.
    // With AWS_ENDPOINT_URL set and AWS_ENDPOINT_URL_SES unset this block is skipped, and the
    // profile's services entry cannot override the variable. A set-but-empty AWS_ENDPOINT_URL_SES
    // enters the block and lets that entry win again.
    Origin ses_origin;
    std::string ses = Either(env.EndpointUrlSes.value_or(""), "AWS_ENDPOINT_URL_SES",
                             profile.SesEndpointUrl, "services ses endpoint_url", ses_origin);
    if (!ses.empty()) {
      url = ses;
      origin = ses_origin;
    }
  }
  if (url.empty()) return std::nullopt;
  return url;
}

// The bundle's certificates, read from its file once for the whole run; in `content`, what the
// file holds.
Result<std::shared_ptr<const tls::CaBundle>> ReadCaBundle(const platform::System& sys,
                                                          const std::string& path,
                                                          BundleContent& content) {
  // A failed read returns before `content` is assigned, so the caller's initial kNotRead stays in
  // place.
  tl::expected<std::string, platform::FileError> pem = sys.ReadFile(path, kMaxCaBundleBytes);
  if (!pem) return Fail(pem.error().text);
  Result<std::shared_ptr<const tls::CaBundle>> bundle = tls::LoadCaBundle(*pem);
  // When parsing fails, the text is looked at once more to tell what the file holds instead of a
  // usable bundle.
  content = bundle ? BundleContent::kPem : tls::ContentOf(*pem);
  return bundle;
}

// The settings a value of a variable or a profile key is for, where a load can fail on it.
std::optional<SettingId> SettingOf(std::string_view name) {
  // A setting can have two rows, one for its variable and one for its profile key. Names with no
  // row, such as AWS_S3_USE_ARN_REGION, give nullopt. A new setting whose value can be refused
  // needs its names here, or its failure is told without a setting.
  static constexpr std::pair<std::string_view, SettingId> kNames[] = {
      {"AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", SettingId::kEndpointUrl},
      {"AWS_USE_DUALSTACK_ENDPOINT", SettingId::kDualStack},
      {"AWS_USE_FIPS_ENDPOINT", SettingId::kFips},
      {"AWS_DEFAULTS_MODE", SettingId::kDefaultsMode},
      {"defaults_mode", SettingId::kDefaultsMode},
      {"AWS_MAX_ATTEMPTS", SettingId::kMaxAttempts},
      {"max_attempts", SettingId::kMaxAttempts},
      {"AWS_RETRY_MODE", SettingId::kRetryMode},
      {"retry_mode", SettingId::kRetryMode},
  };
  for (const auto& [known, setting] : kNames) {
    if (known == name) return setting;
  }
  return std::nullopt;
}

// LoadConfig asks this before it copies a refused profile value into the account, so that key
// material is replaced by "".
bool IsCredentialKey(std::string_view key) {
  return key == "aws_access_key_id" || key == "aws_secret_access_key";
}

// Picks the mode "auto" stands for from where the host runs: the environment's region in a
// known execution environment, else the instance metadata service's answer.
std::string ResolveAutoMode(const EnvConfig& env, const std::string& region,
                            const RegionQuery& query_region, AutoBasis& basis) {
  std::optional<std::string> host_region;
  // Both variables are needed: an execution environment without a region goes on to the metadata
  // branches. When both are set, the metadata service is not asked, even if it is enabled.
  if (!env.ExecutionEnv.empty() && !env.Region.empty()) {
    basis = AutoBasis::kExecutionEnvironment;
    host_region = env.Region;
  } else if (env.Ec2MetadataDisabled) {
    basis = AutoBasis::kMetadataDisabled;
  } else if (!query_region) {
    // Calling an empty std::function would throw, so this branch has to come before the call.
    basis = AutoBasis::kNotAsked;
  } else {
    host_region = query_region();
    basis =
        host_region && !host_region->empty() ? AutoBasis::kInstanceMetadata : AutoBasis::kNoAnswer;
  }
  // Every branch without a host region ends here, as does an empty answer.
  if (!host_region || host_region->empty()) return "standard";
  // A host in "us-east-1" sending to "US-EAST-1" is in-region; sending to "eu-west-1" makes it
  // cross-region.
  return EqualsIgnoringAsciiCase(*host_region, region) ? "in-region" : "cross-region";
}

// Needs a mode that is already resolved: "auto" has no row, and a name without one would leave
// both timeouts as they were.
void ApplyDefaultsMode(ClientConfig& config) {
  struct ModeTimeouts {
    std::string_view mode;
    milliseconds connect;
    milliseconds tls_handshake;
  };
  static constexpr ModeTimeouts kModes[] = {
      {"legacy", milliseconds(30000), milliseconds(10000)},
      {"standard", milliseconds(3100), milliseconds(3100)},
      {"cross-region", milliseconds(3100), milliseconds(3100)},
      {"in-region", milliseconds(1100), milliseconds(1100)},
      {"mobile", milliseconds(30000), milliseconds(30000)},
  };
  for (const ModeTimeouts& mode : kModes) {
    if (mode.mode == config.DefaultsMode) {
      config.ConnectTimeout = mode.connect;
      config.TlsHandshakeTimeout = mode.tls_handshake;
    }
  }
}

}  // namespace

Result<ClientConfig> LoadConfig(const SendRequest& request, const platform::System& sys,
                                const RegionQuery& query_region, ConfigAccount* account) {
  // Stands in when the caller wants no account, so the steps below can write to `told` without
  // testing for null.
  ConfigAccount unused;
  ConfigAccount& told = account ? *account : unused;
  auto failed_on = [&](const Error& error, FailedValue value) {
    told.failed = std::move(value);
    return tl::make_unexpected(error);
  };
  told.home = sys.HomeDir();
  std::string failed_variable;
  Result<EnvConfig> env = ReadEnvConfig(sys, &failed_variable);
  if (!env) {
    // The variable is read a second time because ReadEnvConfig hands back only its name, not the
    // value it refused.
    return failed_on(env.error(), {SettingOf(failed_variable), FromVariable(failed_variable),
                                   sys.Getenv(failed_variable).value_or("")});
  }

  const std::string& home = told.home;
  told.files = FilePaths(*env, home);
  Result<SharedFiles> files = LoadSharedFiles(sys, told.files, account ? &told.outcomes : nullptr);
  if (!files) {
    // The first file that failed is the one the load reports.
    const bool config_failed = told.outcomes.config.state == SharedFileOutcome::State::kFailed;
    const std::string_view variable =
        config_failed ? "AWS_CONFIG_FILE" : "AWS_SHARED_CREDENTIALS_FILE";
    const std::string& configured = config_failed ? env->ConfigFile : env->CredentialsFile;
    return failed_on(files.error(),
                     {std::nullopt, configured.empty() ? Origin{} : FromVariable(variable),
                      config_failed ? told.files.config : told.files.credentials});
  }

  // Only a profile named by AWS_PROFILE has to exist; otherwise a missing one means none.
  if (!env->Profile.empty()) {
    told.profile = env->Profile;
    told.profile_origin = FromVariable("AWS_PROFILE");
  } else if (!env->DefaultProfile.empty()) {
    told.profile = env->DefaultProfile;
    told.profile_origin = FromVariable("AWS_DEFAULT_PROFILE");
  } else {
    // The origin is left alone here and stays kDefault.
    told.profile = "default";
  }
  const std::string& name = told.profile;
  ProfileConfig profile;
  if (auto found = files->profiles.find(name); found != files->profiles.end()) {
    told.profile_exists = true;
    // Only the presence of the keys is noted; their values do not go into the account.
    told.profile_has_access_key = !Lookup(found->second, "aws_access_key_id").empty();
    told.profile_has_secret_key = !Lookup(found->second, "aws_secret_access_key").empty();
    std::string failed_key;
    Result<ProfileConfig> read = ReadProfileConfig(*files, name, &failed_key);
    if (!read) {
      return failed_on(
          read.error(),
          {SettingOf(failed_key), FromProfile(failed_key),
           IsCredentialKey(failed_key) ? "" : std::string(Lookup(found->second, failed_key))});
    }
    profile = std::move(*read);
  } else if (!env->Profile.empty()) {
    return failed_on(Error{"failed to get shared config profile, " + name},
                     {std::nullopt, told.profile_origin, name});
  }

  // A reference into the account, so after a failure the caller can still see the values set up to
  // that point.
  ClientConfig& config = told.config;
  config.Region = request.Region;
  config.AccessKey = request.AccessKey;
  config.SecretKey = request.SecretKey;
  // Called once a setting has its final value, so the list stops short of the one that failed. A
  // CA bundle that cannot be loaded leaves five entries, the last being kMaxAttempts.
  auto resolved = [&](SettingId setting) { told.resolved.push_back(setting); };

  config.EndpointOverride = EndpointOverride(*env, profile, told.endpoint);
  resolved(SettingId::kEndpointUrl);
  config.UseFips =
      Either(env->UseFips, "AWS_USE_FIPS_ENDPOINT", profile.UseFips, "use_fips_endpoint", told.fips)
          .value_or(false);
  resolved(SettingId::kFips);
  config.UseDualStack = Either(env->UseDualStack, "AWS_USE_DUALSTACK_ENDPOINT",
                               profile.UseDualStack, "use_dualstack_endpoint", told.dual_stack)
                            .value_or(false);
  resolved(SettingId::kDualStack);
  config.Retry = Either(env->Retry, "AWS_RETRY_MODE", profile.Retry, "retry_mode", told.retry_mode)
                     .value_or(RetryMode::kStandard);
  resolved(SettingId::kRetryMode);
  // 0 counts as unset in either place.
  auto attempts = [](int value) { return value != 0 ? std::optional<int>(value) : std::nullopt; };
  // AWS_MAX_ATTEMPTS=0 with max_attempts=5 in the profile gives 5, and 0 in both gives
  // kDefaultMaxAttempts. A negative value is set and passes through.
  config.MaxAttempts = Either(attempts(env->MaxAttempts), "AWS_MAX_ATTEMPTS",
                              attempts(profile.MaxAttempts), "max_attempts", told.max_attempts)
                           .value_or(kDefaultMaxAttempts);
  resolved(SettingId::kMaxAttempts);

  std::string ca_bundle =
      Either(env->CaBundle, "AWS_CA_BUNDLE", profile.CaBundle, "ca_bundle", told.ca_bundle);
  if (!ca_bundle.empty()) {
    told.ca_bundle_path = ExpandHome(ca_bundle, home);
    Result<std::shared_ptr<const tls::CaBundle>> bundle =
        ReadCaBundle(sys, told.ca_bundle_path, told.ca_bundle_content);
    if (!bundle) {
      // The value told is the expanded path, the one that was tried, not the text as configured.
      return failed_on(bundle.error(), {SettingId::kCaBundle, told.ca_bundle, told.ca_bundle_path});
    }
    config.CaBundle = std::move(*bundle);
    // Counted through `config` because the pointer has just been moved out of `bundle`.
    told.ca_bundle_certificates = static_cast<int>(config.CaBundle->size());
  }
  resolved(SettingId::kCaBundle);

  config.DefaultsMode = Either(env->DefaultsMode, "AWS_DEFAULTS_MODE", profile.DefaultsMode,
                               "defaults_mode", told.defaults_mode);
  if (config.DefaultsMode.empty()) config.DefaultsMode = "legacy";
  // Saved before "auto" is replaced below, so the account can show both the configured mode and
  // the one picked.
  told.configured_defaults_mode = config.DefaultsMode;
  if (config.DefaultsMode == "auto") {
    config.DefaultsMode = ResolveAutoMode(*env, request.Region, query_region, told.auto_basis);
  }
  // Has to follow the step above, since the timeouts are looked up by the resolved name.
  ApplyDefaultsMode(config);
  resolved(SettingId::kDefaultsMode);

  config.AppId =
      Either(env->AppId, "AWS_SDK_UA_APP_ID", profile.AppId, "sdk_ua_app_id", told.app_id);
  resolved(SettingId::kAppId);
  // From here on the values come from the environment alone; the profile is not consulted for
  // them.
  config.ExecutionEnv = env->ExecutionEnv;
  config.TraceId = env->TraceId;
  config.HttpsProxy = env->HttpsProxy;
  config.HttpsProxyVariable = env->HttpsProxyVariable;
  config.NoProxy = env->NoProxy;
  resolved(SettingId::kProxy);
  if (account == nullptr) return std::move(config);  // a send keeps no account
  return config;
}

// The bundle pointer is shared rather than copied, and is null when no bundle was configured. Both
// timeouts must already be those of the defaults mode, which LoadConfig sees to.
http::TransportSettings TransportSettingsFor(const ClientConfig& config) {
  return http::TransportSettings{.connect_timeout = config.ConnectTimeout,
                                 .tls_handshake_timeout = config.TlsHandshakeTimeout,
                                 .ca_bundle = config.CaBundle,
                                 .https_proxy = config.HttpsProxy,
                                 .https_proxy_variable = config.HttpsProxyVariable,
                                 .no_proxy = config.NoProxy};
}

}  // namespace dispatch
