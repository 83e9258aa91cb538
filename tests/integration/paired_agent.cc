#include "paired_agent.h"

namespace quillon::testing {

void PairedAgentTest::SetUp() {
  Status started = cloud_.start();
  ASSERT_TRUE(started.ok()) << started.message();
  Result<std::string> token = cloud_.pair();
  ASSERT_TRUE(token.ok()) << token.message();
  token_ = *token;
}

void PairedAgentTest::writeConfig(const Json& fields) {
  Json config{{"cloud_url", cloud_.cloudURL()},
              {"device_token", token_},
              {"job_poll_seconds", 1},
              {"auto_worldmap_minutes", 0}};
  config.update(fields);
  env_.writeConfig(encodeJSON(config));
}

void PairedAgentTest::startAgent() {
  Status started = agent_.start(env_);
  ASSERT_TRUE(started.ok()) << started.message();
  Status ready = agent_.waitReady();
  ASSERT_TRUE(ready.ok()) << ready.message();
}

Json PairedAgentTest::device() {
  Result<Json> state = cloud_.device(token_);
  EXPECT_TRUE(state.ok()) << state.message();
  return state.ok() ? *state : Json::object();
}

}  // namespace quillon::testing
