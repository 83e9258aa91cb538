#include "cloud/identity.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/token.h"
#include "process/config.h"
#include "process/paths.h"
#include "process/test_data_dir.h"
#include "support/files.h"
#include "support/recording_server.h"

namespace quillon {
namespace {

using testing::GuardedReply;
using testing::readFile;
using testing::RecordedRequest;
using testing::RecordingServer;

// A paired device whose data directory is a fresh temporary one and whose cloud answers every
// request with `reply_`.
class IdentityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { data_ = std::make_unique<testing::TestDataDir>(); }
  static void TearDownTestSuite() { data_.reset(); }

  IdentityTest()
      : server_([this](const RecordedRequest&, HttpResponse& response) {
          reply_.sendTo(response);
        }) {
    config().CloudURL = server_.baseURL();
    storeToken(std::string(32, 't'));
    config().DeviceName = "Old name";
    config().AccountEmail = "old@example.com";
    std::filesystem::remove(configPath());
  }

  static inline std::unique_ptr<testing::TestDataDir> data_;
  GuardedReply reply_;
  RecordingServer server_;
};

TEST_F(IdentityTest, StoresNameAndClearsMissingAccount) {
  reply_.set({200, R"({"ok":true,"device":{"name":"Desk"}})"});
  refreshIdentity();
  EXPECT_EQ(config().DeviceName, "Desk");
  EXPECT_EQ(config().AccountEmail, "");
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].target, "/agent/identity");
  EXPECT_EQ(server_.requests()[0].method, "GET");
  const std::string saved = readFile(configPath());
  EXPECT_NE(saved.find(R"("device_name": "Desk")"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("account_email"), std::string::npos) << saved;
}

TEST_F(IdentityTest, KeysMatchWithoutRegardToCase) {
  reply_.set({200, R"({"OK":true,"Device":{"Name":"Desk"},"account":{"EMAIL":"me@example.com"}})"});
  refreshIdentity();
  EXPECT_EQ(config().DeviceName, "Desk");
  EXPECT_EQ(config().AccountEmail, "me@example.com");
  EXPECT_TRUE(std::filesystem::exists(configPath()));
}

TEST_F(IdentityTest, FailuresChangeNothing) {
  struct Case {
    const char* name;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"ok false", 200, R"({"ok":false,"device":{"name":"X"},"account":{"email":"x@y"}})"},
      {"ok missing", 200, R"({"device":{"name":"X"}})"},
      {"ok not a boolean", 200, R"({"ok":"true","device":{"name":"X"}})"},
      {"device not an object", 200, R"({"ok":true,"device":"X"})"},
      {"name not a text", 200, R"({"ok":true,"device":{"name":7}})"},
      {"http error", 500, R"({"ok":true,"device":{"name":"X"}})"},
      {"not json", 200, "<html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reply_.set({c.status, c.reply});
    refreshIdentity();
    EXPECT_EQ(config().DeviceName, "Old name");
    EXPECT_EQ(config().AccountEmail, "old@example.com");
    EXPECT_FALSE(std::filesystem::exists(configPath()));
  }
}

TEST_F(IdentityTest, NoUsableTokenSendsNothing) {
  storeToken("");
  refreshIdentity();
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(config().DeviceName, "Old name");
}

}  // namespace
}  // namespace quillon
