/*
 * Checks the User-Agent text with a default configuration, then with the optional parts set.
 */
#include "dispatch/user_agent.h"

#include <gtest/gtest.h>

namespace dispatch {
namespace {

TEST(UserAgent, NamesEveryPartAndKeepsEnvironmentValuesToOneToken) {
  ClientConfig config;
  const std::string base = UserAgent(config);
  EXPECT_EQ(base.rfind("ses-send/", 0), 0u);
  EXPECT_NE(base.find(" ua/2.1 os/"), std::string::npos);
  // The 20 comes from __cplusplus: 202002 / 100 % 100. Building for another language standard
  // changes it.
  EXPECT_NE(base.find(" lang/cpp#20 md/arch#"), std::string::npos);
  EXPECT_NE(base.find(" api/ses#"), std::string::npos);
  EXPECT_EQ(base.find("exec-env/"), std::string::npos);
  EXPECT_EQ(base.find(" app/"), std::string::npos);
  EXPECT_EQ(base.substr(base.size() - 4), " m/E");

  config.ExecutionEnv = "AWS_Lambda_nodejs";
  // The blank, carriage return, line feed, colon and second blank each become one "-", giving
  // "my-app--X-Evil--1".
  config.AppId = "my app\r\nX-Evil: 1";
  config.Retry = RetryMode::kAdaptive;
  const std::string full = UserAgent(config);
  EXPECT_NE(full.find(" exec-env/AWS_Lambda_nodejs api/ses#"), std::string::npos);
  EXPECT_NE(full.find(" app/my-app--X-Evil--1 m/F"), std::string::npos) << full;
}

}  // namespace
}  // namespace dispatch
