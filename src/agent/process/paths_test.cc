#include "process/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "process/log.h"
#include "support/env.h"
#include "support/files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Environment values are relative to a fresh temporary root written as "@"; nullopt unsets.
struct PathsCase {
  const char* name;
  std::optional<std::string> appData;
  std::optional<std::string> xdgConfigHome;
  std::optional<std::string> android;
  std::optional<std::string> externalData;
  std::optional<std::string> envLabel;
  std::string dataDir;
  std::string recordingsDir;
  std::string label;
};

std::optional<std::string> rooted(const std::optional<std::string>& value,
                                  const std::string& root) {
  if (!value || value->empty() || value->front() != '@') return value;
  return root + value->substr(1);
}

class PathsTest : public ::testing::TestWithParam<PathsCase> {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }

  quillon::testing::TempDir dir_;
  quillon::testing::ScopedEnv env_;
  mode_t oldMask_ = 0;
};

TEST_P(PathsTest, SetsAndCreatesTheDirectories) {
  const PathsCase& c = GetParam();
  const std::string root = dir_.path;
  env_.set("HOME", root + "/home");
  env_.set("QUILLON_APP_DATA", rooted(c.appData, root));
  env_.set("XDG_CONFIG_HOME", rooted(c.xdgConfigHome, root));
  env_.set("QUILLON_ANDROID_APP", c.android);
  env_.set("QUILLON_EXTERNAL_DATA", rooted(c.externalData, root));
  env_.set("QUILLON_PUBLIC_RECORDINGS_LABEL", c.envLabel);

  ASSERT_TRUE(initPaths().ok());
  EXPECT_EQ(dataDir(), *rooted(c.dataDir, root));
  EXPECT_EQ(configPath(), *rooted(c.dataDir, root) + "/agent_config.json");
  EXPECT_EQ(logPath(), *rooted(c.dataDir, root) + "/agent.log");
  EXPECT_EQ(recordingsDir(), *rooted(c.recordingsDir, root));
  EXPECT_EQ(publicRecordingsLabel(), c.label);
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(recordingsDir()), 0755u);
  // The log file is opened at once, private to the user.
  EXPECT_EQ(modeOf(logPath()), 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PathsTest,
    ::testing::Values(
        PathsCase{"AppData", "@/x", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  "@/x/Quillon", "@/home/Quillon/recordings", ""},
        PathsCase{"AppDataWithTrailingSlash", "@/x/", "@/cfg", std::nullopt, std::nullopt,
                  "  Phone storage \t", "@/x/Quillon", "@/home/Quillon/recordings",
                  "Phone storage"},
        PathsCase{"XdgConfigHome", std::nullopt, "@/cfg", std::nullopt, std::nullopt, std::nullopt,
                  "@/cfg/tarsel-quillon", "@/home/Quillon/recordings", ""},
        PathsCase{"EmptyAppDataFallsBack", "", "@/cfg", std::nullopt, std::nullopt, std::nullopt,
                  "@/cfg/tarsel-quillon", "@/home/Quillon/recordings", ""},
        PathsCase{"RelativeXdgConfigHomeIgnored", std::nullopt, "cfg", std::nullopt, std::nullopt,
                  std::nullopt, "@/home/.config/tarsel-quillon", "@/home/Quillon/recordings", ""},
        PathsCase{"NoXdgConfigHome", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                  std::nullopt, "@/home/.config/tarsel-quillon", "@/home/Quillon/recordings", ""},
        PathsCase{"AndroidWithoutExternalData", "@/x", std::nullopt, "1", std::nullopt,
                  std::nullopt, "@/x/Quillon", "@/x/Quillon/recordings", ""},
        PathsCase{"AndroidWithExternalData", "@/x", std::nullopt, "1", "@/sdcard", std::nullopt,
                  "@/x/Quillon", "@/sdcard/Quillon/recordings", ""},
        PathsCase{"AndroidOnlyForExactlyOne", "@/x", std::nullopt, "true", "@/sdcard", std::nullopt,
                  "@/x/Quillon", "@/home/Quillon/recordings", ""}),
    [](const ::testing::TestParamInfo<PathsCase>& info) { return info.param.name; });

class PathsFailureTest : public ::testing::Test {
 protected:
  quillon::testing::TempDir dir_;
  quillon::testing::ScopedEnv env_;
};

TEST_F(PathsFailureTest, DataDirectoryThroughAFileFails) {
  const std::string file = dir_.path + "/file";
  testing::writeFile(file, "x");
  env_.set("QUILLON_APP_DATA", file);
  const Status s = initPaths();
  EXPECT_EQ(s.message(), "mkdir " + file + ": Not a directory");
}

TEST_F(PathsFailureTest, RecordingsDirectoryThroughAFileFails) {
  const std::string file = dir_.path + "/home";
  testing::writeFile(file, "x");
  env_.set("QUILLON_APP_DATA", dir_.path + "/data");
  env_.set("QUILLON_ANDROID_APP", std::nullopt);
  env_.set("HOME", file);
  const Status s = initPaths();
  EXPECT_EQ(s.message(), "mkdir " + file + ": Not a directory");
  EXPECT_FALSE(fs::exists(dir_.path + "/data/Quillon/agent.log"));
}

TEST_F(PathsFailureTest, UnopenableLogGoesToStandardError) {
  env_.set("QUILLON_APP_DATA", dir_.path);
  env_.set("HOME", dir_.path + "/home");
  // A directory where the log file belongs stands in for a read-only data directory.
  fs::create_directories(dir_.path + "/Quillon/agent.log");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(initPaths().ok());
  logLine("to standard error");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.ends_with(" to standard error\n")) << err;
}

TEST(JoinPathTest, Table) {
  struct Case {
    std::string base, name, want;
  };
  for (const Case& c : std::vector<Case>{{"/tmp/x", "Quillon", "/tmp/x/Quillon"},
                                         {"/tmp/x/", "Quillon", "/tmp/x/Quillon"},
                                         {"/tmp//x/./y/..", "Quillon", "/tmp/x/Quillon"},
                                         {"", ".config", ".config"},
                                         {"rel", "a", "rel/a"}}) {
    EXPECT_EQ(joinPath(c.base, c.name), c.want) << c.base << " + " << c.name;
  }
}

}  // namespace
}  // namespace quillon
