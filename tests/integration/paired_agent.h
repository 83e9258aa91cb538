// A paired agent whose cloud is a development cloud child process: the frame that the job and
// telemetry round trips share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devcloud_process.h"
#include "harness.h"
#include "platform/json.h"

namespace quillon::testing {

class PairedAgentTest : public ::testing::Test {
 protected:
  explicit PairedAgentTest(ToolPath toolPath) : env_(AgentEnv::create(toolPath)) {}

  // Starts the cloud and pairs a device on it.
  void SetUp() override;

  // Writes a configuration that points the agent at the cloud with the paired token, job polls
  // every second and no world map scans; `fields` add to it or replace those.
  void writeConfig(const Json& fields);

  // Starts the agent and waits until it answers.
  void startAgent();

  // The paired device's state on the cloud; an empty object when it cannot be read.
  Json device();

  DevCloudProcess cloud_;
  std::string token_;
  AgentEnv env_;
  AgentProcess agent_;
};

}  // namespace quillon::testing
