// Resolves the client configuration: the request's region and keys, then every other setting
// from the environment, else from the selected profile of the shared files.
#include "dispatch/config.h"

#include <string_view>

#include "common/ascii.h"
#include "dispatch/config_env.h"
#include "dispatch/config_profile.h"
#include "dispatch/config_values.h"
#include "dispatch/shared_files.h"
#include "platform/crypto.h"

namespace dispatch {
namespace {

using std::chrono::milliseconds;

// A leading "~" stands for the home directory, as in a shell.
std::string ExpandHome(const std::string& path, const std::string& home) {
  if (home.empty() || path.empty() || path[0] != '~') return path;
  if (path.size() == 1 || path[1] == '/' || path[1] == '\\') return home + path.substr(1);
  return path;
}

SharedFilePaths FilePaths(const EnvConfig& env, const std::string& home) {
  auto pick = [&](const std::string& configured, std::string_view file) {
    if (!configured.empty()) return ExpandHome(configured, home);
    // Without a home directory there is no default file to look for.
    return home.empty() ? std::string() : home + "/.aws/" + std::string(file);
  };
  return {pick(env.ConfigFile, "config"), pick(env.CredentialsFile, "credentials")};
}

std::optional<std::string> EndpointOverride(const EnvConfig& env, const ProfileConfig& profile) {
  if (env.IgnoreConfiguredEndpointUrls.value_or(
          profile.IgnoreConfiguredEndpointUrls.value_or(false))) {
    return std::nullopt;
  }
  std::string url = env.EndpointUrl.value_or("");
  if (url.empty()) url = profile.EndpointUrl;
  // Set-but-empty AWS_ENDPOINT_URL still skips the profile's ses endpoint, so test presence.
  if (!env.EndpointUrl || env.EndpointUrlSes) {
    std::string ses = env.EndpointUrlSes.value_or("");
    if (ses.empty()) ses = profile.SesEndpointUrl;
    if (!ses.empty()) url = ses;
  }
  if (url.empty()) return std::nullopt;
  return url;
}

Result<std::string> ReadCaBundle(const platform::System& sys, const std::string& path) {
  tl::expected<std::string, platform::FileError> pem = sys.ReadFile(path, kMaxCaBundleBytes);
  if (!pem) return Fail(pem.error().text);
  // Read without decoding keys, which is what costs: the TLS library decodes the few a
  // handshake needs.
  if (Result<void> found = platform::CheckPemCertificate(*pem); !found) {
    return tl::make_unexpected(found.error());
  }
  return std::move(*pem);
}

// Picks the mode "auto" stands for from where the host runs: the environment's region in a
// known execution environment, else the instance metadata service's answer.
std::string ResolveAutoMode(const EnvConfig& env, const std::string& region,
                            const RegionQuery& query_region) {
  std::optional<std::string> host_region;
  if (!env.ExecutionEnv.empty() && !env.Region.empty()) {
    host_region = env.Region;
  } else if (!env.Ec2MetadataDisabled && query_region) {
    host_region = query_region();
  }
  if (!host_region || host_region->empty()) return "standard";
  return EqualsIgnoringAsciiCase(*host_region, region) ? "in-region" : "cross-region";
}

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
                                const RegionQuery& query_region) {
  Result<EnvConfig> env = ReadEnvConfig(sys);
  if (!env) return tl::make_unexpected(env.error());

  std::string home = sys.HomeDir();
  Result<SharedFiles> files = LoadSharedFiles(sys, FilePaths(*env, home));
  if (!files) return tl::make_unexpected(files.error());

  // Only a profile named by AWS_PROFILE has to exist; otherwise a missing one means none.
  std::string name = !env->Profile.empty()          ? env->Profile
                     : !env->DefaultProfile.empty() ? env->DefaultProfile
                                                    : "default";
  ProfileConfig profile;
  if (files->profiles.contains(name)) {
    Result<ProfileConfig> read = ReadProfileConfig(*files, name);
    if (!read) return tl::make_unexpected(read.error());
    profile = std::move(*read);
  } else if (!env->Profile.empty()) {
    return Fail("failed to get shared config profile, " + name);
  }

  ClientConfig config;
  config.Region = request.Region;
  config.AccessKey = request.AccessKey;
  config.SecretKey = request.SecretKey;

  config.EndpointOverride = EndpointOverride(*env, profile);
  config.UseFips = env->UseFips.value_or(profile.UseFips.value_or(false));
  config.UseDualStack = env->UseDualStack.value_or(profile.UseDualStack.value_or(false));
  config.Retry = env->Retry.value_or(profile.Retry.value_or(RetryMode::kStandard));
  // 0 counts as unset in either place.
  config.MaxAttempts = env->MaxAttempts != 0      ? env->MaxAttempts
                       : profile.MaxAttempts != 0 ? profile.MaxAttempts
                                                  : kDefaultMaxAttempts;

  std::string ca_bundle = !env->CaBundle.empty() ? env->CaBundle : profile.CaBundle;
  if (!ca_bundle.empty()) {
    Result<std::string> pem = ReadCaBundle(sys, ExpandHome(ca_bundle, home));
    if (!pem) return tl::make_unexpected(pem.error());
    config.CaBundlePem = std::make_shared<const std::string>(std::move(*pem));
  }

  config.DefaultsMode = !env->DefaultsMode.empty()      ? env->DefaultsMode
                        : !profile.DefaultsMode.empty() ? profile.DefaultsMode
                                                        : "legacy";
  if (config.DefaultsMode == "auto") {
    config.DefaultsMode = ResolveAutoMode(*env, request.Region, query_region);
  }
  ApplyDefaultsMode(config);

  config.AppId = !env->AppId.empty() ? env->AppId : profile.AppId;
  config.ExecutionEnv = env->ExecutionEnv;
  config.TraceId = env->TraceId;
  config.HttpsProxy = env->HttpsProxy;
  config.HttpsProxyVariable = env->HttpsProxyVariable;
  config.NoProxy = env->NoProxy;
  return config;
}

platform::TransportSettings TransportSettingsFor(const ClientConfig& config) {
  return platform::TransportSettings{.connect_timeout = config.ConnectTimeout,
                                     .tls_handshake_timeout = config.TlsHandshakeTimeout,
                                     .ca_bundle_pem = config.CaBundlePem,
                                     .https_proxy = config.HttpsProxy,
                                     .https_proxy_variable = config.HttpsProxyVariable,
                                     .no_proxy = config.NoProxy};
}

}  // namespace dispatch
