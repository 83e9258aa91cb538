#include "measure/worldmap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "measure/test_fakes.h"
#include "platform/clock.h"

namespace quillon {
namespace {

using measure_testing::FakeTools;

TEST(WorldMapTest, ScansTheFourTargetsInOrder) {
  const FakeTools& tools = FakeTools::get();
  tools.clearPings();
  tools.takeArgs("ping");
  tools.setPingMs("1.1.1.1", "12.5");
  tools.setPingMs("9.9.9.9", "0");
  const int64_t before = unixSecondsNow();
  const Json scan = worldMap();
  const int64_t after = unixSecondsNow();
  tools.clearPings();

  const Json want = Json::array({
      {{"ip", "1.1.1.1"},
       {"name", "Cloudflare"},
       {"cc", "SG"},
       {"country", "SG"},
       {"lat", 1.3521},
       {"lon", 103.8198},
       {"latency", 12.5},
       {"ok", true}},
      {{"ip", "8.8.8.8"},
       {"name", "Google"},
       {"cc", "US"},
       {"country", "US"},
       {"lat", 37.7749},
       {"lon", -122.4194},
       {"latency", nullptr},
       {"ok", false}},
      {{"ip", "9.9.9.9"},
       {"name", "Quad9"},
       {"cc", "CH"},
       {"country", "CH"},
       {"lat", 47.3769},
       {"lon", 8.5417},
       {"latency", 0.0},
       {"ok", true}},
      {{"ip", "208.67.222.222"},
       {"name", "OpenDNS"},
       {"cc", "US"},
       {"country", "US"},
       {"lat", 37.3382},
       {"lon", -121.8863},
       {"latency", nullptr},
       {"ok", false}},
  });
  EXPECT_EQ(scan["targets"], want);
  ASSERT_EQ(scan.size(), 2u);
  ASSERT_TRUE(scan["last_scan"].is_number_integer());
  EXPECT_GE(scan["last_scan"].get<int64_t>(), before);
  EXPECT_LE(scan["last_scan"].get<int64_t>(), after);
  EXPECT_EQ(tools.takeArgs("ping"),
            (std::vector<std::string>{"-c 1 -W 2 1.1.1.1", "-c 1 -W 2 8.8.8.8", "-c 1 -W 2 9.9.9.9",
                                      "-c 1 -W 2 208.67.222.222"}));
}

TEST(WorldMapTest, NoNetworkStillRecordsTheScanTime) {
  FakeTools::get().clearPings();
  const int64_t before = unixSecondsNow();
  const Json scan = worldMap();
  ASSERT_EQ(scan["targets"].size(), 4u);
  for (const Json& target : scan["targets"]) {
    EXPECT_EQ(target["ok"], false);
    EXPECT_TRUE(target["latency"].is_null());
    EXPECT_EQ(target["cc"], target["country"]);
    EXPECT_EQ(target.size(), 8u);
  }
  EXPECT_GE(scan["last_scan"].get<int64_t>(), before);
}

TEST(WorldMapTest, StartUpStateIsAnEmptyList) {
  EXPECT_EQ(encodeJSON(emptyWorldMap()), R"({"last_scan":0,"targets":[]})");
}

}  // namespace
}  // namespace quillon
