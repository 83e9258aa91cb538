#include "history/speed_results.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace quillon {
namespace {

using quillon::testing::TempDir;

// Each result is kept once, and only the newest kSpeedResultsKept are kept, in each folder.
TEST(SpeedResults, KeepsEachResultOnceAndTheNewestTwenty) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const std::string other = tmp.path + "/other";
  const auto result = [](int ts) { return Json{{"ts", ts}, {"down_mbps", ts / 10.0}}; };
  const auto stamps = [](const std::vector<Json>& results) {
    std::vector<int> out;
    for (const Json& r : results) out.push_back(r["ts"].get<int>());
    return out;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(appendSpeedResult(dir, result(100)).ok());
  ASSERT_TRUE(appendSpeedResult(other, result(100)).ok());
  ASSERT_TRUE(appendSpeedResult(dir, result(200)).ok());
  ASSERT_TRUE(appendSpeedResult(dir, result(100)).ok());
  EXPECT_EQ(stamps(readSpeedResults(dir)), (std::vector<int>{100, 200}));
  EXPECT_EQ(stamps(readSpeedResults(other)), (std::vector<int>{100}));

  for (int ts = 300; ts < 300 + static_cast<int>(kSpeedResultsKept); ++ts) {
    ASSERT_TRUE(appendSpeedResult(dir, result(ts)).ok());
  }
  const std::vector<int> kept = stamps(readSpeedResults(dir));
  ASSERT_EQ(kept.size(), kSpeedResultsKept);
  EXPECT_EQ(kept.front(), 300);
  EXPECT_EQ(kept.back(), 300 + static_cast<int>(kSpeedResultsKept) - 1);
}

TEST(SpeedResults, KeptWholeInThePrivateDatabase) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  const Json result = {{"ts", 1}, {"down_mbps", 5}, {"later", {{"field", "kept as it came"}}}};
  ASSERT_TRUE(appendSpeedResult(dir, result).ok());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/history.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readSpeedResults(dir), std::vector<Json>{result});
  // A result without a time is not kept.
  ASSERT_TRUE(appendSpeedResult(dir, {{"down_mbps", 6}}).ok());
  EXPECT_EQ(readSpeedResults(dir), std::vector<Json>{result});
  EXPECT_TRUE(readSpeedResults(tmp.path + "/missing").empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path + "/missing"));
}

TEST(SpeedResults, ALinkInTheOldFilesPlaceIsNotReadThrough) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  std::filesystem::create_directories(dir);
  testing::writeFile(tmp.path + "/elsewhere", "{\"ts\":9}\n");
  std::filesystem::create_symlink(tmp.path + "/elsewhere", dir + "/speed.jsonl");
  ASSERT_TRUE(appendSpeedResult(dir, {{"ts", 1}}).ok());
  EXPECT_EQ(readSpeedResults(dir), (std::vector<Json>{{{"ts", 1}}}));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/speed.jsonl"));
}

}  // namespace
}  // namespace quillon
