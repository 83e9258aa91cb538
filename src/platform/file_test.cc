#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReadFileTest, WholeContentOrTheCause) {
  testing::TempDir dir;
  const std::string path = dir.path + "/f";
  std::string big(100000, 'x');
  big += "end";
  testing::writeFile(path, big);
  Result<std::string> read = readFile(path);
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(*read, big);

  testing::writeFile(path, "");
  read = readFile(path);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, "");

  EXPECT_EQ(readFile(dir.path + "/missing").message(),
            "read " + dir.path + "/missing: No such file or directory");
  EXPECT_EQ(readFile(dir.path).message(), "read " + dir.path + ": Is a directory");

  std::filesystem::create_symlink(path, dir.path + "/link");
  EXPECT_TRUE(readFile(dir.path + "/link").ok());
  EXPECT_EQ(readFile(dir.path + "/link", Links::kRefused).message(),
            "read " + dir.path + "/link: Too many levels of symbolic links");
}

TEST(ReplaceFileTest, ReplacesWholeWithTheMode) {
  testing::TempDir dir;
  const std::string path = dir.path + "/f";
  for (const Durability d : {Durability::kCached, Durability::kFlushed}) {
    testing::writeFile(path, "old content, longer than the new");
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(replaceFile(path, "new", 0600, d).ok());
    EXPECT_EQ(testing::readFile(path), "new");
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
}

TEST(ReplaceFileTest, LeftoverTemporaryFileGetsTheMode) {
  testing::TempDir dir;
  const std::string path = dir.path + "/f";
  testing::writeFile(path + ".tmp", "stale and longer");
  ::chmod((path + ".tmp").c_str(), 0666);
  ASSERT_TRUE(replaceFile(path, "new", 0600).ok());
  EXPECT_EQ(testing::readFile(path), "new");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(ReplaceFileTest, FailuresLeaveTheTargetAlone) {
  testing::TempDir dir;
  const std::string path = dir.path + "/f";
  testing::writeFile(path, "kept");

  // The temporary name is taken by a link to another file: never written through.
  testing::writeFile(dir.path + "/other", "other");
  fs::create_symlink(dir.path + "/other", path + ".tmp");
  EXPECT_EQ(replaceFile(path, "new", 0600).message(),
            "open " + path + ".tmp: Too many levels of symbolic links");
  EXPECT_EQ(testing::readFile(path), "kept");
  EXPECT_EQ(testing::readFile(dir.path + "/other"), "other");

  // A target that cannot be replaced keeps the whole new content beside it.
  const std::string target = dir.path + "/d";
  fs::create_directories(target + "/inside");
  EXPECT_EQ(replaceFile(target, "new", 0600).message(),
            "rename " + target + ".tmp " + target + ": Is a directory");
  EXPECT_EQ(testing::readFile(target + ".tmp"), "new");

  EXPECT_EQ(replaceFile(dir.path + "/no/such/f", "x", 0600).message(),
            "open " + dir.path + "/no/such/f.tmp: No such file or directory");
}

TEST(OpenPrivateFileTest, CreatesOrCorrectsTheMode) {
  testing::TempDir dir;
  const std::string path = dir.path + "/f";
  Result<int> fd = openPrivateFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_TRUE(fd.ok()) << fd.message();
  EXPECT_EQ(::write(*fd, "a", 1), 1);
  ::close(*fd);
  EXPECT_EQ(modeOf(path), 0600u);

  ::chmod(path.c_str(), 0664);
  fd = openPrivateFile(path, O_WRONLY | O_APPEND, 0600);
  ASSERT_TRUE(fd.ok()) << fd.message();
  EXPECT_EQ(::write(*fd, "b", 1), 1);
  ::close(*fd);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(testing::readFile(path), "ab");

  fs::create_symlink(path, dir.path + "/link");
  EXPECT_EQ(openPrivateFile(dir.path + "/link", O_WRONLY | O_APPEND, 0600).message(),
            "open " + dir.path + "/link: Too many levels of symbolic links");
  EXPECT_EQ(openPrivateFile(dir.path + "/missing", O_RDONLY, 0600).message(),
            "open " + dir.path + "/missing: No such file or directory");
}

}  // namespace
}  // namespace quillon
