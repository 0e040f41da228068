#include "dispatch/user_agent.h"

#include "platform/build_info.h"

namespace dispatch {
namespace {

// Values from the environment become single tokens: a blank or a line break in them could
// otherwise split the header or start a new one.
std::string Token(std::string_view value) {
  std::string token(value);
  for (char& c : token) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!allowed) c = '-';
  }
  return token;
}

}  // namespace

std::string UserAgent(const ClientConfig& config) {
  std::string agent = std::string("ses-send/") + kToolVersion + " ua/2.1 os/" + platform::kOsName +
                      " lang/cpp#" + std::to_string(__cplusplus / 100 % 100) + " md/arch#" +
                      platform::kArchName;
  if (!config.ExecutionEnv.empty()) agent += " exec-env/" + Token(config.ExecutionEnv);
  agent += std::string(" api/ses#") + kToolVersion;
  if (!config.AppId.empty()) agent += " app/" + Token(config.AppId);
  // Feature marks: E for the standard retry mode, F for the adaptive one.
  agent += config.Retry == RetryMode::kAdaptive ? " m/F" : " m/E";
  return agent;
}

}  // namespace dispatch
