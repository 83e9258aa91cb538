#include "radio/recordings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"
#include "process/paths.h"
#include "process/test_data_dir.h"
#include "radio/routes.h"
#include "support/files.h"
#include "support/local_server.h"
#include "support/raw_http.h"
#include "support/wait.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using testing::LocalServer;
using testing::RawClient;
using testing::readFile;
using testing::TestDataDir;
using testing::waitFor;
using testing::writeFile;

constexpr char kTestPublicLabel[] = "Music/Quillon";

struct SlotCase {
  std::string proposal;
  std::string fallback;
  std::string expected;
};

TEST(SafeSlot, CleansProposals) {
  const SlotCase cases[] = {
      {"", "recordings", "recordings"},
      {"  \t ", "recordings", "recordings"},
      {"Morning Show", "x", "Morning Show"},
      {"ok_name-1.2", "x", "ok_name-1.2"},
      {"a/b", "x", "ab"},
      {"../../x", "x", "....x"},
      {"..", "x", ".."},
      {"a\\b:c*?\"<>|", "x", "abc"},
      {"  h\xc3\xa9llo w\xc3\xb6rld ", "x", "hllo wrld"},
      {"\xe2\x9c\x93//", "x", "x"},
      {" a / ", "x", "a"},
      {std::string(130, 'n'), "x", std::string(120, 'n')},
      {std::string(119, 'n') + " tail", "x", std::string(119, 'n') + " "},
  };
  for (const SlotCase& c : cases) {
    EXPECT_EQ(safeSlot(c.proposal, c.fallback), c.expected) << c.proposal;
  }
}

// Only what an upload's own naming marks as its temporary file goes; everything else stays, and a
// link is neither followed nor removed.
TEST(LeftoverUploads, RemovesOnlyUnfinishedUploadsAtTheTwoLevelsUploadsWrite) {
  char pattern[] = "/tmp/quillon-leftover-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const std::string outside = root + "-outside";
  const std::vector<std::string> removed = {
      "recordings/song.webm.0123456789ab.part",
      "recordings/Live Show 2.MP4.ffffffffffff.part",
      "Morning/rec.opus.000000000000.part",
      "top.m4a.a1b2c3d4e5f6.part",
  };
  const std::vector<std::string> kept = {
      "recordings/song.webm",
      "recordings/notes.txt",
      "recordings/song.webm.part",
      "recordings/song.webm.0123456789AB.part",
      "recordings/song.webm.0123456789a.part",
      "recordings/song.webm.0123456789abc.part",
      "recordings/song.webm0123456789ab.part",
      "recordings/song.mp3.0123456789ab.part",
      "recordings/.0123456789ab.part",
      "recordings/song.webm.0123456789ab.part.webm",
      "a/b/deep.webm.0123456789ab.part",
  };
  for (const auto& name : removed) writeFile(root + "/" + name, "partial");
  for (const auto& name : kept) writeFile(root + "/" + name, "kept");
  fs::create_directories(root + "/dir.webm.0123456789ab.part");
  writeFile(outside + "/elsewhere.webm.0123456789ab.part", "not ours");
  fs::create_directory_symlink(outside, root + "/linked");
  fs::create_symlink(outside + "/elsewhere.webm.0123456789ab.part",
                     root + "/recordings/link.webm.0123456789ab.part");

  EXPECT_EQ(removeLeftoverUploads(root), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(root + "/" + name)) << name;
  for (const auto& name : kept) EXPECT_EQ(readFile(root + "/" + name), "kept") << name;
  EXPECT_TRUE(fs::is_directory(root + "/dir.webm.0123456789ab.part"));
  EXPECT_TRUE(fs::is_symlink(root + "/recordings/link.webm.0123456789ab.part"));
  EXPECT_EQ(readFile(outside + "/elsewhere.webm.0123456789ab.part"), "not ours");
  EXPECT_EQ(removeLeftoverUploads(root + "/missing"), 0u);
  fs::remove_all(root);
  fs::remove_all(outside);
}

// The ".part" files anywhere below `dir`.
std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().extension() == ".part") found.push_back(it->path().string());
  }
  return found;
}

// The recording routes on a real loopback server, over a fresh recordings directory. Uploads
// signal when their handler has finished, so a broken upload can be awaited.
class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = recordingsDir();
    fs::create_directories(dir_);
    Router router;
    registerRadioHandlers(router);
    router.handle(
        "/api/record",
        [this](HttpRequest& request, HttpResponse& response) {
          recordHandler(request, response);
          std::lock_guard lock(mutex_);
          ++uploadsDone_;
        },
        kRecordBodyLimit);
    server_ = std::make_unique<LocalServer>(std::move(router));
  }

  HttpReply call(const std::string& method, const std::string& target,
                 std::optional<std::string> body = std::nullopt) {
    return testing::fetch(method, server_->url(target), std::move(body));
  }

  int uploadsDone() {
    std::lock_guard lock(mutex_);
    return uploadsDone_;
  }

  // An upload whose header promises `length` bytes, of which only `sent` go out now.
  std::unique_ptr<RawClient> startUpload(const std::string& query, size_t length,
                                         const std::string& sent) {
    auto client = std::make_unique<RawClient>(server_->port());
    client->send("POST /api/record" + query +
                 " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                 std::to_string(length) + "\r\n\r\n" + sent);
    return client;
  }

  TestDataDir data_{kTestPublicLabel};
  std::string dir_;
  std::mutex mutex_;
  int uploadsDone_ = 0;  // guarded by mutex_
  std::unique_ptr<LocalServer> server_;  // last: its handlers use the members above
};

TEST_F(RecordingsTest, StoresUnderTheCleanedFolderAndName) {
  struct Case {
    std::string query;
    std::string relative;
  };
  const Case cases[] = {
      {"", "recordings/rec.webm"},
      {"?name=My+Show+01.MP4", "recordings/My Show 01.MP4"},
      {"?name=take.mp3", "recordings/take.mp3.webm"},
      {"?name=..%2F..%2Fx", "recordings/....x.webm"},
      {"?dir=a%2Fb&name=n.ogg", "ab/n.ogg"},
      {"?dir=%2F%2F%E2%9C%93", "recordings/rec.webm"},
      {"?dir=..", "recordings/rec.webm"},
      {"?dir=.&name=top.opus", "top.opus"},
      {"?dir=+Radio+1+&name=+++", "Radio 1/rec.webm"},
      {"?name=" + std::string(130, 'a'), "recordings/" + std::string(120, 'a') + ".webm"},
      {"?name=" + std::string(120, 'b') + ".m4a", "recordings/" + std::string(120, 'b') + ".webm"},
  };
  for (const Case& c : cases) {
    const std::string body = "audio for " + c.query;
    HttpReply reply = call("POST", "/api/record" + c.query, body);
    const std::string path = dir_ + "/" + c.relative;
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, encodeJSON(Json{{"ok", true},
                                          {"path", path},
                                          {"relative_path", c.relative},
                                          {"public_path", kTestPublicLabel},
                                          {"size", body.size()}}) +
                              "\n")
        << c.query;
    EXPECT_EQ(readFile(path), body) << c.query;
  }
  EXPECT_TRUE(partFiles(dir_).empty());
}

TEST_F(RecordingsTest, EmptyBodyStoresAnEmptyFile) {
  HttpReply reply = call("POST", "/api/record?name=empty.webm", "");
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.body.find("\"size\":0}"), std::string::npos) << reply.body;
  EXPECT_TRUE(fs::exists(dir_ + "/recordings/empty.webm"));
  EXPECT_EQ(fs::file_size(dir_ + "/recordings/empty.webm"), 0u);
}

TEST_F(RecordingsTest, SecondUploadReplacesTheFirst) {
  EXPECT_EQ(call("POST", "/api/record?name=same.webm", "first take").status, 200);
  EXPECT_EQ(call("POST", "/api/record?name=same.webm", "second").status, 200);
  EXPECT_EQ(readFile(dir_ + "/recordings/same.webm"), "second");
}

TEST_F(RecordingsTest, FolderBlockedByAFile) {
  writeFile(dir_ + "/blocked", "not a folder");
  HttpReply reply = call("POST", "/api/record?dir=blocked", "data");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"save_failed\",\"message\":\"mkdir " + dir_ +
                            "/blocked: Not a directory\"}\n");
}

TEST_F(RecordingsTest, FailedRenameLeavesNoPartFile) {
  fs::create_directories(dir_ + "/recordings/clip.webm");
  HttpReply reply = call("POST", "/api/record?name=clip.webm", "data");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "{\"error\":\"save_failed\",\"message\":\"rename " + dir_ +
                            "/recordings/clip.webm: Is a directory\"}\n");
  EXPECT_TRUE(partFiles(dir_).empty());
}

TEST_F(RecordingsTest, UploadCutShortKeepsTheEarlierFile) {
  struct Case {
    const char* name;
    std::function<void(RawClient&)> cut;
  };
  const Case cases[] = {
      {"broken connection", [](RawClient& client) { client.close(); }},
      // Last: the bridge stays stopped.
      {"bridge stop mid-upload", [this](RawClient&) { server_->closeNow(); }},
  };
  int cut = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir_ + "/recordings/keep.webm", "earlier");
    auto client = startUpload("?name=keep.webm", 1000, "partial data");
    ASSERT_TRUE(waitFor([&] { return !partFiles(dir_).empty(); }));
    c.cut(*client);
    ++cut;
    ASSERT_TRUE(waitFor([&] { return uploadsDone() == cut; }));
    EXPECT_TRUE(partFiles(dir_).empty());
    EXPECT_EQ(readFile(dir_ + "/recordings/keep.webm"), "earlier");
  }
}

TEST_F(RecordingsTest, BodyEndingEarlyIsIncomplete) {
  writeFile(dir_ + "/recordings/short.webm", "earlier");
  auto client = startUpload("?name=short.webm", 100, "only this");
  client->shutdownWrite();
  std::string reply = client->readAll();
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 400") << reply;
  EXPECT_EQ(reply.substr(reply.find("\r\n\r\n") + 4), "{\"error\":\"incomplete_upload\"}\n");
  EXPECT_TRUE(partFiles(dir_).empty());
  EXPECT_EQ(readFile(dir_ + "/recordings/short.webm"), "earlier");
}

TEST_F(RecordingsTest, ConcurrentUploadsToOneNameBothEnd) {
  const std::string a(1 << 20, 'A');
  const std::string b(1 << 20, 'B');
  auto first = startUpload("?name=both.webm", a.size(), a.substr(0, a.size() / 2));
  auto second = startUpload("?name=both.webm", b.size(), b.substr(0, b.size() / 2));
  ASSERT_TRUE(waitFor([&] { return partFiles(dir_).size() == 2; }));
  first->send(a.substr(a.size() / 2));
  second->send(b.substr(b.size() / 2));
  std::string replyA = first->readAll();
  std::string replyB = second->readAll();
  EXPECT_NE(replyA.find("HTTP/1.1 200"), std::string::npos) << replyA;
  EXPECT_NE(replyB.find("HTTP/1.1 200"), std::string::npos) << replyB;
  std::string stored = readFile(dir_ + "/recordings/both.webm");
  EXPECT_TRUE(stored == a || stored == b);
  EXPECT_TRUE(partFiles(dir_).empty());
}

void touch(const std::string& path, int64_t mtime, const std::string& data = "x") {
  writeFile(path, data);
  timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

TEST_F(RecordingsTest, ListsTheNewestTwoHundred) {
  const int64_t base = 1700000000;
  for (int i = 0; i < 250; ++i) {
    std::string folder = i % 3 == 0 ? "recordings" : i % 3 == 1 ? "show/week" : ".";
    touch(dir_ + "/" + folder + "/f" + std::to_string(i) + ".webm", base + i);
  }
  for (const char* method : {"GET", "POST"}) {
    HttpReply reply = call(method, "/api/records");
    ASSERT_EQ(reply.status, 200);
    Result<Json> json = parseJSON(reply.body);
    ASSERT_TRUE(json.ok()) << json.message();
    EXPECT_EQ((*json)["count"], 200);
    EXPECT_EQ((*json)["recordings_dir"], dir_);
    EXPECT_EQ((*json)["public_recordings"], kTestPublicLabel);
    const Json& records = (*json)["records"];
    ASSERT_EQ(records.size(), 200u);
    for (size_t k = 0; k < records.size(); ++k) {
      int i = 249 - static_cast<int>(k);
      EXPECT_EQ(records[k]["ts"], base + i);
      EXPECT_EQ(records[k]["name"], "f" + std::to_string(i) + ".webm");
    }
  }
}

TEST_F(RecordingsTest, ListsLinksAndPartsWithoutFollowing) {
  const std::string outside = dir_ + "-outside";
  touch(outside + "/secret.webm", 1700000100);
  fs::create_directory_symlink(outside, dir_ + "/link");
  touch(dir_ + "/recordings/a.webm.1234.part", 1700000050, "abc");
  HttpReply reply = call("GET", "/api/records");
  fs::remove_all(outside);
  Result<Json> json = parseJSON(reply.body);
  ASSERT_TRUE(json.ok()) << json.message();
  const Json& records = (*json)["records"];
  ASSERT_EQ(records.size(), 2u) << reply.body;
  std::set<std::string> names;
  for (const Json& r : records) names.insert(r["relative_path"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"link", "recordings/a.webm.1234.part"}));
  const Json& part = records[0]["name"] == "a.webm.1234.part" ? records[0] : records[1];
  EXPECT_EQ(encodeJSON(part), encodeJSON(Json{{"name", "a.webm.1234.part"},
                                              {"path", dir_ + "/recordings/a.webm.1234.part"},
                                              {"relative_path", "recordings/a.webm.1234.part"},
                                              {"size", 3},
                                              {"ts", 1700000050}}));
}

TEST_F(RecordingsTest, MissingDirectoryListsEmpty) {
  fs::remove_all(dir_);
  HttpReply reply = call("GET", "/api/records");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, encodeJSON(Json{{"count", 0},
                                        {"records", Json::array()},
                                        {"recordings_dir", dir_},
                                        {"public_recordings", kTestPublicLabel}}) +
                            "\n");
}

// The uploads through the bridge's own route table, so its body limit is the one in force.
class RecordRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = recordingsDir();
    fs::create_directories(dir_);
    Router router;
    registerRadioHandlers(router);
    server_ = std::make_unique<LocalServer>(std::move(router));
  }

  // Sends `length` bytes of `fill` as the body of one upload and returns the raw reply.
  std::string upload(const std::string& query, uint64_t length, char fill = 'r') {
    RawClient client(server_->port());
    client.send("POST /api/record" + query +
                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                std::to_string(length) + "\r\n\r\n");
    const std::string piece(1 << 20, fill);
    for (uint64_t left = length; left > 0;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      if (!client.send(std::string_view(piece).substr(0, n))) break;  // refused early
      left -= n;
    }
    client.shutdownWrite();
    return client.readAll();
  }

  static int statusOf(const std::string& reply) {
    return reply.size() >= 12 ? std::stoi(reply.substr(9, 3)) : 0;
  }
  static std::string bodyOf(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? "" : reply.substr(end + 4);
  }

  TestDataDir data_{kTestPublicLabel};
  std::string dir_;
  std::unique_ptr<LocalServer> server_;  // last: its handlers use the members above
};

TEST_F(RecordRouteTest, OnlyPostUploads) {
  HttpReply reply = testing::fetch("GET", server_->url("/api/record"));
  EXPECT_EQ(reply.status, 405);
  EXPECT_EQ(reply.body, "method\n");
  EXPECT_FALSE(fs::exists(dir_ + "/recordings"));
}

TEST_F(RecordRouteTest, StoresAnUploadAboveOneMebibyteWhole) {
  const uint64_t size = (3 << 20) + 17;
  const std::string reply = upload("?name=big.webm", size);
  ASSERT_EQ(statusOf(reply), 200) << bodyOf(reply);
  EXPECT_EQ(fs::file_size(dir_ + "/recordings/big.webm"), size);
  EXPECT_EQ(readFile(dir_ + "/recordings/big.webm"), std::string(size, 'r'));
}

TEST_F(RecordRouteTest, OneByteOverTwoGibibytesLeavesNoFile) {
  const std::string reply = upload("?name=huge.webm", kMaxRecordingBytes + 1, '\0');
  EXPECT_EQ(statusOf(reply), 400);
  EXPECT_EQ(bodyOf(reply), "{\"error\":\"incomplete_upload\"}\n");
  EXPECT_FALSE(fs::exists(dir_ + "/recordings/huge.webm"));
  EXPECT_TRUE(partFiles(dir_).empty());
}

// Not even root may create a file in /proc, so the temporary file of an upload into a folder that
// leads there cannot be opened.
TEST_F(RecordRouteTest, TemporaryFileThatCannotBeOpened) {
  fs::create_directory_symlink("/proc/self", dir_ + "/unwritable");
  const std::string reply = upload("?dir=unwritable&name=x.webm", 4);
  EXPECT_EQ(statusOf(reply), 500);
  const Result<Json> body = parseJSON(bodyOf(reply));
  ASSERT_TRUE(body.ok()) << bodyOf(reply);
  EXPECT_EQ((*body)["error"], "save_failed");
  const std::string message = (*body)["message"].get<std::string>();
  EXPECT_TRUE(message.starts_with("open " + dir_ + "/unwritable/x.webm.")) << message;
  EXPECT_TRUE(message.ends_with(".part: No such file or directory")) << message;
}

// A file-size limit stands in for a full disk: writing past it fails mid-upload.
TEST_F(RecordRouteTest, WriteFailingMidUploadLeavesNoFile) {
  writeFile(dir_ + "/recordings/full.webm", "earlier");
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousAction {};
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previousAction), 0);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string reply = upload("?name=full.webm", 3 << 20);
  setrlimit(RLIMIT_FSIZE, &previous);
  sigaction(SIGXFSZ, &previousAction, nullptr);
  EXPECT_EQ(statusOf(reply), 400);
  EXPECT_EQ(bodyOf(reply), "{\"error\":\"incomplete_upload\"}\n");
  EXPECT_EQ(readFile(dir_ + "/recordings/full.webm"), "earlier");
  EXPECT_TRUE(partFiles(dir_).empty());
}

}  // namespace
}  // namespace quillon
