// For tests only: captured tool outputs, and fake `ping` and `nmcli` tools first on PATH.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "measure/probes.h"
#include "process/settings.h"
#include "support/files.h"

namespace quillon::measure_testing {

inline std::string fixturePath(const std::string& name) {
  return std::string(QUILLON_SOURCE_DIR) + "/tests/fixtures/measure/" + name;
}

inline std::string readFixture(const std::string& name) {
  EXPECT_TRUE(std::filesystem::is_regular_file(fixturePath(name))) << "missing fixture " << name;
  return testing::readFile(fixturePath(name));
}

// A temporary directory holding the fake tools; PATH points at it alone, so no real `ping` ever
// runs in a test and nothing leaves the machine. The counter file is the basic fixture.
class FakeTools {
 public:
  // The one instance; made (and PATH set) by the first call, before any test starts a thread.
  static FakeTools& get() {
    static FakeTools tools;
    return tools;
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  const std::string& dir() const { return dir_.path; }

  // `ping ... host` prints `output` and succeeds; without it, ping prints a lost echo and fails.
  void setPing(const std::string& host, std::string_view output) const {
    testing::writeFile(dir() + "/ping-" + host, output);
  }
  // A reply line with the time `ms` as ping prints it.
  void setPingMs(const std::string& host, std::string_view ms) const {
    setPing(host,
            "64 bytes from " + host + ": icmp_seq=1 ttl=57 time=" + std::string(ms) + " ms\n");
  }
  void clearPings() const {
    for (const auto& entry : std::filesystem::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("ping-")) {
        std::filesystem::remove(entry.path());
      }
    }
  }

  // What nmcli prints; `present` false removes the tool from PATH.
  void setNmcli(std::string_view output, bool present = true) const {
    testing::writeFile(dir() + "/nmcli.out", output);
    const std::string tool = dir() + "/nmcli";
    if (present) {
      writeTool(tool, "echo \"$*\" >> '" + dir() + "/nmcli.args'\ncat '" + dir() + "/nmcli.out'\n");
    } else {
      std::filesystem::remove(tool);
    }
  }

  // Every argument line the tool `name` was started with, oldest first; cleared by the call.
  std::vector<std::string> takeArgs(const std::string& name) const {
    const std::string path = dir() + "/" + name + ".args";
    std::vector<std::string> lines = testing::readLines(path);
    std::filesystem::remove(path);
    return lines;
  }

 private:
  FakeTools() {
    writeTool(dir() + "/ping",
              "echo \"$*\" >> '" + dir() +
                  "/ping.args'\n"
                  "for host; do :; done\n"
                  "if [ -f '" +
                  dir() + "'/ping-\"$host\" ]; then cat '" + dir() +
                  "'/ping-\"$host\"; exit 0; fi\n"
                  "echo \"PING $host ($host) 56(84) bytes of data.\"\n"
                  "echo \"1 packets transmitted, 0 received, 100% packet loss, time 0ms\"\n"
                  "exit 1\n");
    setNmcli("", false);
    ::setenv("PATH", dir().c_str(), 1);
    settings().procNetDevPath = fixturePath("net_dev_basic.txt");
  }

  // The fakes find the few real programs they use in the system directories.
  static void writeTool(const std::string& path, const std::string& body) {
    testing::writeScript(path, "PATH=/usr/bin:/bin\n" + body);
  }

  testing::TempDir dir_;
};

}  // namespace quillon::measure_testing
