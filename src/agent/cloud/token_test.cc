#include "cloud/token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/json.h"
#include "process/config.h"
#include "process/paths.h"
#include "process/test_data_dir.h"
#include "support/files.h"

namespace quillon {
namespace {

std::string fileToken() {
  Result<Json> parsed = parseJSON(testing::readFile(configPath()));
  EXPECT_TRUE(parsed.ok()) << parsed.message();
  return parsed.ok() ? parsed->value("device_token", "?") : "?";
}

// A data directory of its own, so that saving writes a real configuration file.
class TokenTest : public ::testing::Test {
 protected:
  quillon::testing::TestDataDir data_;
};

TEST_F(TokenTest, ReplaceSetsHolderConfigurationAndFile) {
  for (const std::string& token : {std::string(40, 'a'), std::string(), std::string(32, 'b')}) {
    SCOPED_TRACE(token);
    ASSERT_TRUE(replaceDeviceToken(token).ok());
    EXPECT_EQ(currentToken(), token);
    EXPECT_EQ(readConfig().DeviceToken, token);
    EXPECT_EQ(fileToken(), token);
  }
}

TEST_F(TokenTest, FailedSaveRollsBackToWhatTheFileHolds) {
  const std::string saved(40, 's');
  ASSERT_TRUE(replaceDeviceToken(saved).ok());
  // A directory where the temporary file goes makes the next save fail.
  ASSERT_EQ(::mkdir((configPath() + ".tmp").c_str(), 0700), 0);
  const Status s = replaceDeviceToken(std::string(40, 'n'));
  EXPECT_EQ(s.message(), "open " + configPath() + ".tmp: Is a directory");
  EXPECT_EQ(currentToken(), saved);
  EXPECT_EQ(readConfig().DeviceToken, saved);
  EXPECT_EQ(fileToken(), saved);
  std::filesystem::remove(configPath() + ".tmp");
}

TEST_F(TokenTest, PairedExactlyWithAUsableToken) {
  struct Case {
    std::string token;
    bool want;
  };
  for (const Case& c : {Case{"", false}, Case{std::string(31, 'x'), false},
                        Case{std::string(32, 'x'), true}, Case{std::string(64, 'x'), true}}) {
    storeToken(c.token);
    EXPECT_EQ(paired(), c.want) << c.token.size();
  }
}

}  // namespace
}  // namespace quillon
