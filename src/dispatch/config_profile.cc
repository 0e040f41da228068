#include "dispatch/config_profile.h"

#include <cstdint>
#include <set>
#include <string_view>

#include "common/ascii.h"
#include "dispatch/config_values.h"

namespace dispatch {
namespace {

// Gives the key=value form used inside error texts, e.g. max_attempts=3.0.
std::string Setting(std::string_view key, std::string_view value) {
  return std::string(key) + "=" + std::string(value);
}

// Where a check of the profile says which key's value failed it; null when nobody asks.
using FailedKey = std::string*;

tl::unexpected<Error> FailAt(FailedKey failed_key, std::string_view key, std::string text) {
  if (failed_key != nullptr) *failed_key = key;
  return Fail(std::move(text));
}

// Wraps the text of a bad value the way every profile value failure reads.
tl::unexpected<Error> BadValue(const std::string& profile, std::string_view key,
                               const std::string& text, FailedKey failed_key) {
  return FailAt(failed_key, key,
                "error fetching config from profile, " + profile + ", failed to load " +
                    std::string(key) + " from shared config, " + text);
}

// Profile switches never fail: "true" in any case is true, anything else false.
std::optional<bool> Switch(const SharedSection& section, std::string_view key) {
  std::string_view value = Lookup(section, key);
  // Empty gives nullopt, not false, so that a caller can tell a profile that says nothing from one
  // that says no.
  if (value.empty()) return std::nullopt;
  return EqualsIgnoringAsciiCase(value, "true");
}

Result<void> CheckRequestCompression(const SharedSection& section, const std::string& profile,
                                     FailedKey failed_key) {
  constexpr std::string_view kDisable = "disable_request_compression";
  std::string_view disable = Lookup(section, kDisable);
  if (!disable.empty() && disable != "true" && disable != "false") {
    return BadValue(profile, kDisable,
                    "invalid value for shared config profile field, " + Setting(kDisable, disable) +
                        ", need true or false",
                    failed_key);
  }
  constexpr std::string_view kMinSize = "request_min_compression_size_bytes";
  std::string_view min_size = Lookup(section, kMinSize);
  if (min_size.empty()) return {};
  Result<std::int64_t> size = ParseDecimal(min_size);
  if (!size) {
    return BadValue(profile, kMinSize,
                    "invalid value " + Setting(kMinSize, min_size) + ", expect integer",
                    failed_key);
  }
  if (*size < 0 || *size > kMaxMinCompressionSize) {
    return BadValue(profile, kMinSize,
                    "invalid range for min request compression size bytes " +
                        std::to_string(*size) + ", must be within 0 and " +
                        std::to_string(kMaxMinCompressionSize) + " inclusively",
                    failed_key);
  }
  return {};
}

// Whether a profile can yield credentials of its own. A profile that names itself as its
// source profile can only do so with its static keys.
bool HasCredentials(const SharedSection& section, bool self_source) {
  bool static_keys = !Lookup(section, "aws_access_key_id").empty() &&
                     !Lookup(section, "aws_secret_access_key").empty();
  // Without this return, a keyless profile with role_arn and itself as source_profile would count
  // as having credentials through the role test below, and the loop would vouch for itself.
  if (static_keys || self_source) return static_keys;
  bool role = !Lookup(section, "role_arn").empty();
  // A role counts only together with something to assume it from; role_arn alone is not enough. A
  // credential process or SSO setting counts without a role.
  return (role && (!Lookup(section, "source_profile").empty() ||
                   !Lookup(section, "credential_source").empty() ||
                   !Lookup(section, "web_identity_token_file").empty())) ||
         !Lookup(section, "credential_process").empty() ||
         !Lookup(section, "sso_session").empty() || !Lookup(section, "sso_start_url").empty();
}

// A role's link to the profile it takes credentials from.
struct SourceLink {
  // The role_arn value; when it is "", profile is "" too.
  std::string role;
  std::string profile;  // "" when the profile assumes no role from another
};

// The words in front of every failure to reach a role's source profile.
std::string AssumeRoleFailure(const SourceLink& link) {
  return "failed to load assume role " + link.role + ", of profile " + link.profile + ", ";
}

// Checks the credential settings of one profile and says which profile its role takes
// credentials from.
Result<SourceLink> CheckCredentials(const SharedFiles& files, const std::string& name,
                                    FailedKey failed_key) {
  const SharedSection& section = files.profiles.find(name)->second;
  if (const bool no_id = Lookup(section, "aws_access_key_id").empty();
      no_id != Lookup(section, "aws_secret_access_key").empty()) {
    return FailAt(failed_key, no_id ? "aws_access_key_id" : "aws_secret_access_key",
                  "error fetching config from profile, " + name +
                      ", Error using profile: \n 1, partial credentials found for profile " + name +
                      "\n");
  }

  SourceLink link{std::string(Lookup(section, "role_arn")), ""};
  if (link.role.empty()) {
    for (std::string_view key : {"source_profile", "credential_source"}) {
      if (!Lookup(section, key).empty()) {
        return FailAt(
            failed_key, key,
            "credential type " + std::string(key) + " requires role_arn, profile " + name);
      }
    }
  }
  int types = 0;
  for (std::string_view key :
       {"source_profile", "credential_source", "credential_process", "web_identity_token_file"}) {
    if (!Lookup(section, key).empty()) ++types;
  }
  if (types > 1) {
    return FailAt(
        failed_key, "",
        "only one credential type may be specified per profile: source profile, credential "
        "source, credential process, web identity token");
  }

  if (!link.role.empty()) link.profile = Lookup(section, "source_profile");
  if (!link.profile.empty() && !files.profiles.contains(link.profile)) {
    return FailAt(failed_key, "source_profile",
                  AssumeRoleFailure(link) + "failed to get shared config profile, " + link.profile);
  }

  std::string_view session = Lookup(section, "sso_session");
  if (!session.empty() && !files.sso_sessions.contains(session)) {
    return FailAt(failed_key, "sso_session",
                  "failed to find SSO session section, " + std::string(session));
  }
  return link;
}

// Checks a profile and every profile down its chain of source profiles, each source's own
// settings before whether it has credentials to give. A chain that loops back ends at the
// first profile seen again.
Result<void> CheckCredentialChain(const SharedFiles& files, const std::string& name,
                                  FailedKey failed_key) {
  std::set<std::string> visited;
  std::string current = name;
  std::optional<SourceLink> from;  // the link that led to `current`
  bool self_source = false;
  for (;;) {
    bool first_visit = visited.insert(current).second;
    Result<SourceLink> link = SourceLink{};
    if (first_visit) {
      link = CheckCredentials(files, current, failed_key);
      if (!link) return tl::make_unexpected(link.error());
    }
    if (from && !HasCredentials(files.profiles.find(current)->second, self_source)) {
      return FailAt(failed_key, "source_profile",
                    AssumeRoleFailure(*from) + "source profile has no credentials");
    }
    if (!first_visit || link->profile.empty()) return {};
    self_source = link->profile == current;
    current = link->profile;
    from = std::move(*link);
  }
}

}  // namespace

Result<ProfileConfig> ReadProfileConfig(const SharedFiles& files, const std::string& name,
                                        std::string* failed_key) {
  const SharedSection& section = files.profiles.find(name)->second;
  ProfileConfig profile;

  // Checked in a fixed order, so the same file always reports the same problem first.
  constexpr std::string_view kImdsMode = "ec2_metadata_service_endpoint_mode";
  if (std::string_view mode = Lookup(section, kImdsMode);
      !mode.empty() && !IsImdsEndpointMode(mode)) {
    return BadValue(name, kImdsMode, std::string(kImdsModeError), failed_key);
  }
  if (std::string_view mode = Lookup(section, "defaults_mode"); !mode.empty()) {
    std::optional<std::string> parsed = ParseDefaultsMode(mode);
    if (!parsed) {
      return BadValue(name, "defaults_mode", "invalid value: " + std::string(mode), failed_key);
    }
    profile.DefaultsMode = *parsed;
  }
  if (std::string_view attempts = Lookup(section, "max_attempts"); !attempts.empty()) {
    Result<int> parsed = ParseDecimalInt(attempts);
    if (!parsed) {
      return BadValue(name, "max_attempts",
                      "invalid value " + Setting("max_attempts", attempts) + ", expect integer",
                      failed_key);
    }
    profile.MaxAttempts = *parsed;
  }
  if (std::string_view mode = Lookup(section, "retry_mode"); !mode.empty()) {
    profile.Retry = ParseRetryMode(mode);
    if (!profile.Retry) {
      return BadValue(name, "retry_mode", "unknown RetryMode, " + std::string(mode), failed_key);
    }
  }
  if (Result<void> ok = CheckRequestCompression(section, name, failed_key); !ok) {
    return tl::make_unexpected(ok.error());
  }
  constexpr std::string_view kAccountIdMode = "account_id_endpoint_mode";
  if (std::string_view mode = Lookup(section, kAccountIdMode);
      !mode.empty() && !IsAccountIdEndpointMode(mode)) {
    return BadValue(name, kAccountIdMode,
                    "invalid value for shared config profile field, " +
                        Setting(kAccountIdMode, mode) + ", must be preferred/required/disabled",
                    failed_key);
  }

  if (Result<void> ok = CheckCredentialChain(files, name, failed_key); !ok) {
    return tl::make_unexpected(ok.error());
  }

  profile.EndpointUrl = Lookup(section, "endpoint_url");
  if (std::string_view services = Lookup(section, "services"); !services.empty()) {
    if (auto it = files.services.find(services); it != files.services.end()) {
      if (auto ses = it->second.find("ses"); ses != it->second.end()) {
        if (auto url = ses->second.sub.find("endpoint_url"); url != ses->second.sub.end()) {
          profile.SesEndpointUrl = url->second;
        }
      }
    }
  }
  profile.IgnoreConfiguredEndpointUrls = Switch(section, "ignore_configured_endpoint_urls");
  profile.UseFips = Switch(section, "use_fips_endpoint");
  profile.UseDualStack = Switch(section, "use_dualstack_endpoint");
  profile.CaBundle = Lookup(section, "ca_bundle");
  profile.AppId = Lookup(section, "sdk_ua_app_id");
  return profile;
}

}  // namespace dispatch
