#include "process/config.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "platform/json.h"
#include "process/paths.h"
#include "process/settings.h"
#include "support/env.h"
#include "support/files.h"

namespace quillon {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;
using testing::readFile;
using testing::writeFile;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("QUILLON_APP_DATA", dir_.path);
    env_.set("HOME", dir_.path + "/home");
    env_.set("QUILLON_ANDROID_APP", std::nullopt);
    ASSERT_TRUE(initPaths().ok());
  }

  // Writes `text` as the configuration file and loads it.
  void load(const std::string& text) {
    writeFile(configPath(), text);
    loadConfig();
  }

  quillon::testing::TempDir dir_;
  quillon::testing::ScopedEnv env_;
};

TEST_F(ConfigTest, MissingFileGivesDefaultsAndWritesThemInOrder) {
  ASSERT_FALSE(fs::exists(configPath()));
  loadConfig();
  const Config& c = config();
  EXPECT_EQ(c.CloudURL, settings().defaultCloudURL);
  EXPECT_EQ(c.DeviceToken, "");
  EXPECT_THAT(c.InstallationID, MatchesRegex("[0-9a-f]{48}"));
  EXPECT_EQ(c.TelemetryIntervalSeconds, 10);
  EXPECT_EQ(c.JobPollSeconds, 2);
  EXPECT_EQ(c.AutoWorldmapMinutes, 10);
  EXPECT_EQ(c.EchoIntervalMs, 1000);
  EXPECT_TRUE(c.CheckUpdates);
  EXPECT_TRUE(c.KeepHistoryUnpaired);
  EXPECT_TRUE(c.NotifyOutages);
  EXPECT_FALSE(c.NotifyDegraded);

  const std::string expected =
      "{\n"
      "  \"cloud_url\": \"https://quillon.tarsel.studio/quillon/api\",\n"
      "  \"device_token\": \"\",\n"
      "  \"installation_id\": \"" +
      c.InstallationID +
      "\",\n"
      "  \"telemetry_interval_seconds\": 10,\n"
      "  \"job_poll_seconds\": 2,\n"
      "  \"http_test_url\": \"https://www.gstatic.com/generate_204\",\n"
      "  \"dns_test_host\": \"cloudflare.com\",\n"
      "  \"auto_worldmap_minutes\": 10,\n"
      "  \"echo_interval_ms\": 1000,\n"
      "  \"check_updates\": true,\n"
      "  \"keep_history_unpaired\": true,\n"
      "  \"notify_outages\": true,\n"
      "  \"notify_degraded\": false\n"
      "}";
  EXPECT_EQ(readFile(configPath()), expected);
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(ConfigTest, WritesAccountAndDeviceNameWhenSetAndEscapesMarkup) {
  load(R"({"installation_id": "0123456789abcdef0123456789abcdef", "account_email": "a@b.example",
           "device_name": "<Desk & Co>", "auto_worldmap_minutes": -1, "check_updates": false,
           "keep_history_unpaired": false,
           "notify_outages": false, "notify_degraded": true,
           "device_token": "tok", "cloud_url": "https://c.example/api",
           "http_test_url": "https://h.example/generate_204", "dns_test_host": "d.example",
           "telemetry_interval_seconds": 30, "job_poll_seconds": 7, "echo_interval_ms": 250})");
  EXPECT_EQ(readFile(configPath()),
            "{\n"
            "  \"cloud_url\": \"https://c.example/api\",\n"
            "  \"device_token\": \"tok\",\n"
            "  \"installation_id\": \"0123456789abcdef0123456789abcdef\",\n"
            "  \"account_email\": \"a@b.example\",\n"
            "  \"device_name\": \"\\u003cDesk \\u0026 Co\\u003e\",\n"
            "  \"telemetry_interval_seconds\": 30,\n"
            "  \"job_poll_seconds\": 7,\n"
            "  \"http_test_url\": \"https://h.example/generate_204\",\n"
            "  \"dns_test_host\": \"d.example\",\n"
            "  \"auto_worldmap_minutes\": -1,\n"
            "  \"echo_interval_ms\": 250,\n"
            "  \"check_updates\": false,\n"
            "  \"keep_history_unpaired\": false,\n"
            "  \"notify_outages\": false,\n"
            "  \"notify_degraded\": true\n"
            "}");
}

TEST_F(ConfigTest, ContractedRatesOutOfBoundsAreNotSet) {
  const struct {
    std::string file;
    double down;
    double up;
    std::string written;  // the rates' lines in the file written back
  } cases[] = {
      {R"({})", 0, 0, ""},
      {R"({"contracted_down_mbps": 250, "contracted_up_mbps": 40.5})", 250, 40.5,
       "  \"contracted_down_mbps\": 250.0,\n  \"contracted_up_mbps\": 40.5\n"},
      {R"({"contracted_down_mbps": 100000, "contracted_up_mbps": 0})", 100000, 0,
       "  \"contracted_down_mbps\": 100000.0\n"},
      {R"({"contracted_down_mbps": 100000.5, "contracted_up_mbps": -3})", 0, 0, ""},
      {R"({"contracted_down_mbps": "250", "contracted_up_mbps": null})", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    load(c.file);
    EXPECT_EQ(config().ContractedDownMbps, c.down);
    EXPECT_EQ(config().ContractedUpMbps, c.up);
    const std::string text = readFile(configPath());
    const size_t at = text.find("  \"contracted_");
    EXPECT_EQ(at == std::string::npos ? "" : text.substr(at, text.size() - at - 1), c.written);
  }
  for (const auto& [mbps, valid] :
       {std::pair(0.0, true), std::pair(0.001, true), std::pair(100000.0, true),
        std::pair(100000.01, false), std::pair(-0.5, false), std::pair(HUGE_VAL, false),
        std::pair(std::nan(""), false)}) {
    EXPECT_EQ(validContractedMbps(mbps), valid) << mbps;
  }
}

TEST_F(ConfigTest, EchoIntervalOutsideItsRangeTakesTheDefault) {
  const struct {
    std::string file;
    int64_t interval;
  } cases[] = {
      {R"({})", 1000},
      {R"({"echo_interval_ms": 199})", 1000},
      {R"({"echo_interval_ms": 200})", 200},
      {R"({"echo_interval_ms": 10000})", 10000},
      {R"({"echo_interval_ms": 10001})", 1000},
      {R"({"echo_interval_ms": -5})", 1000},
      {R"({"echo_interval_ms": "500"})", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    load(c.file);
    EXPECT_EQ(config().EchoIntervalMs, c.interval);
    const auto file = parseJSON(readFile(configPath()));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ((*file)["echo_interval_ms"], c.interval);
  }
}

struct CorrectionCase {
  const char* name;
  std::string file;
  int64_t telemetry;
  int64_t jobPoll;
  std::string cloudURL;
};

class ConfigCorrectionTest : public ConfigTest,
                             public ::testing::WithParamInterface<CorrectionCase> {};

TEST_P(ConfigCorrectionTest, CorrectsAtTheBoundary) {
  const CorrectionCase& c = GetParam();
  load(c.file);
  EXPECT_EQ(config().TelemetryIntervalSeconds, c.telemetry);
  EXPECT_EQ(config().JobPollSeconds, c.jobPoll);
  EXPECT_EQ(config().CloudURL, c.cloudURL);
  // The corrected values are what the file holds afterwards.
  const auto file = parseJSON(readFile(configPath()));
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)["telemetry_interval_seconds"], c.telemetry);
  EXPECT_EQ((*file)["job_poll_seconds"], c.jobPoll);
  EXPECT_EQ((*file)["cloud_url"], c.cloudURL);
}

const std::string kDefaultCloud = "https://quillon.tarsel.studio/quillon/api";

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCorrectionTest,
    ::testing::Values(
        CorrectionCase{"Telemetry4", R"({"telemetry_interval_seconds": 4})", 10, 2, kDefaultCloud},
        CorrectionCase{"Telemetry5", R"({"telemetry_interval_seconds": 5})", 5, 2, kDefaultCloud},
        CorrectionCase{"JobPoll0", R"({"job_poll_seconds": 0})", 10, 2, kDefaultCloud},
        CorrectionCase{"JobPollMinus3", R"({"job_poll_seconds": -3})", 10, 2, kDefaultCloud},
        CorrectionCase{"JobPoll1", R"({"job_poll_seconds": 1})", 10, 1, kDefaultCloud},
        CorrectionCase{"ThreeSlashes", R"({"cloud_url": "https://c.example/api///"})", 10, 2,
                       "https://c.example/api"},
        CorrectionCase{"NoSlash", R"({"cloud_url": "https://c.example/api"})", 10, 2,
                       "https://c.example/api"},
        CorrectionCase{"EmptyCloud", R"({"cloud_url": ""})", 10, 2, kDefaultCloud},
        // Nothing but slashes would leave no address at all.
        CorrectionCase{"OnlySlashesCloud", R"({"cloud_url": "///"})", 10, 2, kDefaultCloud},
        CorrectionCase{"KeysWithoutRegardToCase",
                       R"({"Telemetry_Interval_SECONDS": 30, "JOB_POLL_SECONDS": 3})", 30, 3,
                       kDefaultCloud},
        CorrectionCase{"NullLeavesDefault",
                       R"({"telemetry_interval_seconds": null, "job_poll_seconds": 4})", 10, 4,
                       kDefaultCloud},
        CorrectionCase{"WrongTypeFieldSkipped",
                       R"({"job_poll_seconds": "7", "telemetry_interval_seconds": 30,
                           "cloud_url": 12})",
                       30, 2, kDefaultCloud},
        CorrectionCase{"NotJSON", "telemetry_interval_seconds = 30", 10, 2, kDefaultCloud},
        CorrectionCase{"Truncated", R"({"telemetry_interval_seconds": 30, "job_poll_se)", 10, 2,
                       kDefaultCloud},
        CorrectionCase{"Empty", "", 10, 2, kDefaultCloud},
        CorrectionCase{"NotAnObject", "[30, 3]", 10, 2, kDefaultCloud}),
    [](const ::testing::TestParamInfo<CorrectionCase>& info) { return info.param.name; });

TEST_F(ConfigTest, ShortInstallationIDIsReplaced) {
  const std::string id31(31, 'a');
  load(R"({"installation_id": ")" + id31 + R"("})");
  EXPECT_THAT(config().InstallationID, MatchesRegex("[0-9a-f]{48}"));

  const std::string id32(32, 'b');
  load(R"({"installation_id": ")" + id32 + R"("})");
  EXPECT_EQ(config().InstallationID, id32);
}

TEST_F(ConfigTest, SaveFailureOnTheTemporaryFileLeavesTheFileAlone) {
  loadConfig();
  const std::string before = readFile(configPath());
  fs::create_directory(configPath() + ".tmp");
  config().DeviceName = "changed";
  const Status s = saveConfig();
  EXPECT_EQ(s.message(), "open " + configPath() + ".tmp: Is a directory");
  EXPECT_EQ(readFile(configPath()), before);
  // The record keeps the new value for the next save.
  EXPECT_EQ(config().DeviceName, "changed");
}

TEST_F(ConfigTest, SaveFailureOnTheRenameLeavesTheTemporaryFile) {
  fs::create_directories(configPath() + "/keep");
  config().DeviceName = "renamed";
  const Status s = saveConfig();
  EXPECT_EQ(s.message(), "rename " + configPath() + ".tmp " + configPath() + ": Is a directory");
  EXPECT_THAT(readFile(configPath() + ".tmp"),
              ::testing::HasSubstr("\"device_name\": \"renamed\""));
}

TEST_F(ConfigTest, SaveResetsTheModeOfALeftoverTemporaryFile) {
  writeFile(configPath() + ".tmp", "old");
  ::chmod((configPath() + ".tmp").c_str(), 0644);
  loadConfig();
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

ino_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Pairing, the identity refresh and the token routes change the names and the token while the
// status routes read them and saves write them out.
TEST_F(ConfigTest, ChangesWhileOthersReadAndSave) {
  loadConfig();
  const std::string names[] = {std::string(40, 'a'), std::string(70, 'b')};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      updateConfig([&](Config& c) {
        c.DeviceName = names[i % 2];
        c.AccountEmail = names[(i + 1) % 2];
      });
      if (i % 200 == 0) {
        EXPECT_TRUE(saveConfig().ok());
      }
    }
    done = true;
  });
  int reads = 0;
  while (!done || reads == 0) {
    const Config seen = readConfig();
    // Both fields change in one step, so a reader never sees one without the other.
    if (!seen.DeviceName.empty()) {
      EXPECT_TRUE(seen.DeviceName == names[0] || seen.DeviceName == names[1]);
      EXPECT_NE(seen.DeviceName, seen.AccountEmail);
    }
    ++reads;
  }
  writer.join();
  const auto file = parseJSON(readFile(configPath()));
  ASSERT_TRUE(file.ok());
  EXPECT_NE((*file)["device_name"], (*file)["account_email"]);
}

TEST_F(ConfigTest, AFileHoldingExactlyTheRecordIsNotRewritten) {
  loadConfig();
  const ino_t written = inodeOf(configPath());
  loadConfig();
  EXPECT_EQ(inodeOf(configPath()), written);

  // Other bits, or other text for the same values, get the file written anew.
  ::chmod(configPath().c_str(), 0644);
  loadConfig();
  EXPECT_NE(inodeOf(configPath()), written);
  struct stat st;
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string text = readFile(configPath());
  const auto compact = parseJSON(text);
  ASSERT_TRUE(compact.ok());
  writeFile(configPath(), encodeJSON(*compact));
  const ino_t compactInode = inodeOf(configPath());
  loadConfig();
  EXPECT_NE(inodeOf(configPath()), compactInode);
  EXPECT_EQ(readFile(configPath()), text);
}

// The record a saving child writes in round `i`; its length changes from round to round, so a
// partly written file could not pass for a whole one.
Config roundRecord(int i) {
  Config c;
  c.CloudURL = "https://c.example/api";
  c.InstallationID = std::string(48, 'f');
  c.DeviceToken = std::string(32 + i % 97, 't');
  c.DeviceName = "device-" + std::to_string(i);
  c.AccountEmail = i % 2 ? "" : "user" + std::string(i % 13, 'x') + "@example.com";
  c.HTTPTestURL = "https://h.example/generate_204";
  c.DNSTestHost = "d.example";
  c.TelemetryIntervalSeconds = 10 + i;
  c.NotifyOutages = i % 3 != 0;
  c.NotifyDegraded = i % 2 == 0;
  c.KeepHistoryUnpaired = i % 5 != 0;
  return c;
}

bool sameRecord(const Config& a, const Config& b) {
  return a.CloudURL == b.CloudURL && a.DeviceToken == b.DeviceToken &&
         a.InstallationID == b.InstallationID && a.AccountEmail == b.AccountEmail &&
         a.DeviceName == b.DeviceName && a.TelemetryIntervalSeconds == b.TelemetryIntervalSeconds &&
         a.JobPollSeconds == b.JobPollSeconds && a.HTTPTestURL == b.HTTPTestURL &&
         a.DNSTestHost == b.DNSTestHost && a.AutoWorldmapMinutes == b.AutoWorldmapMinutes &&
         a.EchoIntervalMs == b.EchoIntervalMs && a.CheckUpdates == b.CheckUpdates &&
         a.KeepHistoryUnpaired == b.KeepHistoryUnpaired && a.NotifyOutages == b.NotifyOutages &&
         a.NotifyDegraded == b.NotifyDegraded;
}

// The record as the file holds it, read without corrections.
Config decodeFile(const Json& file) {
  Config c;
  EXPECT_TRUE(readField(file, "cloud_url", c.CloudURL).ok());
  EXPECT_TRUE(readField(file, "device_token", c.DeviceToken).ok());
  EXPECT_TRUE(readField(file, "installation_id", c.InstallationID).ok());
  EXPECT_TRUE(readField(file, "account_email", c.AccountEmail).ok());
  EXPECT_TRUE(readField(file, "device_name", c.DeviceName).ok());
  EXPECT_TRUE(readField(file, "telemetry_interval_seconds", c.TelemetryIntervalSeconds).ok());
  EXPECT_TRUE(readField(file, "job_poll_seconds", c.JobPollSeconds).ok());
  EXPECT_TRUE(readField(file, "http_test_url", c.HTTPTestURL).ok());
  EXPECT_TRUE(readField(file, "dns_test_host", c.DNSTestHost).ok());
  EXPECT_TRUE(readField(file, "auto_worldmap_minutes", c.AutoWorldmapMinutes).ok());
  EXPECT_TRUE(readField(file, "echo_interval_ms", c.EchoIntervalMs).ok());
  EXPECT_TRUE(readField(file, "check_updates", c.CheckUpdates).ok());
  EXPECT_TRUE(readField(file, "keep_history_unpaired", c.KeepHistoryUnpaired).ok());
  EXPECT_TRUE(readField(file, "notify_outages", c.NotifyOutages).ok());
  EXPECT_TRUE(readField(file, "notify_degraded", c.NotifyDegraded).ok());
  return c;
}

TEST(ConfigCrashTest, AKilledSaverLeavesAWholeRecord) {
  // In memory when possible: a kill cannot interrupt a disk flush, so on a disk each round would
  // wait for one, and the kills would land in fewer phases of a save.
  const bool shm = fs::is_directory("/dev/shm");
  quillon::testing::TempDir dir(shm ? fs::path("/dev/shm") : fs::temp_directory_path());
  quillon::testing::ScopedEnv env;
  env.set("QUILLON_APP_DATA", dir.path);
  env.set("HOME", dir.path + "/home");
  ASSERT_TRUE(initPaths().ok());
  config() = roundRecord(0);
  ASSERT_TRUE(saveConfig().ok());
  std::mt19937 rng(20240601);
  // Kills come after a random number of finished saves plus a random delay, so they land in every
  // phase of a save however fast or slow this build runs.
  std::uniform_int_distribution<int> savesFirst(0, 3);
  std::uniform_int_distribution<int> delayMicros(0, 2000);
  std::set<int> roundsSeen;
  for (int kill = 0; kill < 200; ++kill) {
    int saved[2];
    ASSERT_EQ(::pipe2(saved, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(saved[0]);
      for (int i = 1;; ++i) {
        config() = roundRecord(i);
        (void)saveConfig();  // a failed save would show as a stale record in the parent
        if (::write(saved[1], "s", 1) != 1) ::_exit(1);
      }
    }
    ::close(saved[1]);
    char mark;
    for (int n = savesFirst(rng); n > 0; --n) ASSERT_EQ(::read(saved[0], &mark, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(rng)));
    ::kill(child, SIGKILL);
    int status;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(saved[0]);

    const std::string text = readFile(configPath());
    const auto file = parseJSON(text);
    ASSERT_TRUE(file.ok()) << "after kill " << kill << ": " << text;
    const Config found = decodeFile(*file);
    ASSERT_EQ(found.DeviceName.rfind("device-", 0), 0u) << text;
    const int round = std::stoi(found.DeviceName.substr(7));
    EXPECT_TRUE(sameRecord(found, roundRecord(round))) << "after kill " << kill << ": " << text;
    roundsSeen.insert(round);
  }
  // Kills after finished saves must have shown several of the records.
  EXPECT_GT(roundsSeen.size(), 1u);
}

}  // namespace
}  // namespace quillon
