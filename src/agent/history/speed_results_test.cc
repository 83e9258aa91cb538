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

TEST(SpeedResults, PrivateFileAndUnreadableLinesSkipped) {
  TempDir tmp;
  const std::string dir = tmp.path + "/history";
  ASSERT_TRUE(appendSpeedResult(dir, {{"ts", 1}, {"down_mbps", 5}}).ok());
  struct stat st;
  ASSERT_EQ(::stat((dir + "/speed.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  testing::writeFile(dir + "/speed.jsonl", "{\"ts\":1}\n[1]\ntorn{\n{\"ts\":2}");
  ASSERT_EQ(readSpeedResults(dir).size(), 2u);
  // A result without a time is not kept; the file is left as it is.
  ASSERT_TRUE(appendSpeedResult(dir, {{"down_mbps", 5}}).ok());
  EXPECT_EQ(testing::readFile(dir + "/speed.jsonl"), "{\"ts\":1}\n[1]\ntorn{\n{\"ts\":2}");
  // A link in the file's place is not read through.
  std::filesystem::remove(dir + "/speed.jsonl");
  testing::writeFile(tmp.path + "/elsewhere", "{\"ts\":9}\n");
  std::filesystem::create_symlink(tmp.path + "/elsewhere", dir + "/speed.jsonl");
  EXPECT_TRUE(readSpeedResults(dir).empty());
}

}  // namespace
}  // namespace quillon
