/*
 * Checks the network probes from the parsers up: text from fixtures or literals goes straight to
 * the parse functions, and the probes that run a tool, read the counter file or call a web server
 * then run against fake tools, fixture files and a local server. Failure is a value throughout:
 * -1, an empty string, ok false or an absent time. The fake tools, settings() and config() outlive
 * a single test, so a test sets what it needs before probing and puts back the tool replies and
 * counter path it changed. Recorded tool calls are drained before a test that counts them.
 */
#include "measure/probes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "measure/test_fakes.h"
#include "process/config.h"
#include "support/env.h"
#include "support/raw_http.h"
#include "support/sandbox.h"

namespace quillon {
namespace {

using measure_testing::FakeTools;
using measure_testing::fixturePath;
using measure_testing::readFixture;
using testing::rawReply;
using testing::RawHttpServer;
using testing::RawRequest;
using testing::ScopedEnv;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ParsePingTimeTest, ReadsTheNumberAfterTheMarker) {
  // -1 stands for output that holds no usable time. The comparison is exact, so the parser must
  // yield the same double as the literal, with no error from adding up digits.
  const struct {
    const char* fixture;
    double want;
  } cases[] = {
      {"ping_reply.txt", 12.3},     {"ping_capitals.txt", 20.5}, {"ping_below_one.txt", 1},
      {"ping_space.txt", 7.25},     {"ping_no_reply.txt", -1},   {"ping_two_dots.txt", -1},
      {"ping_unreachable.txt", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePingTime(readFixture(c.fixture)), c.want) << c.fixture;
}

// Digits may be missing on one side of the point but not on both: ".5" gives 0.5, "12." gives 12
// and "." gives -1. The number need not touch the marker or even share its line: after "time=ms"
// the search runs on past the line end and takes the 1 of "1 packets".
TEST(ParsePingTimeTest, EdgesOfTheNumber) {
  const struct {
    const char* output;
    double want;
  } cases[] = {
      {"", -1},
      {"time=", -1},
      {"time=.", -1},
      {"time=.5ms", 0.5},
      {"time=12.ms", 12},
      {"time<1 time=3", 3},  // "time=" wins wherever it is
      {"time=ms\n1 packets transmitted", 1},
      {"TiMe=0.042 ms", 0.042},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePingTime(c.output), c.want) << c.output;
}

TEST(PingOnceTest, RunsPingWithOneEchoAndTwoSecondWait) {
  const FakeTools& tools = FakeTools::get();
  // Drops the calls recorded so far, so that the list compared below holds this test's two and no
  // others.
  tools.takeArgs("ping");
  tools.setPing("203.0.113.10", readFixture("ping_reply.txt"));
  EXPECT_EQ(pingOnce("203.0.113.10"), 12.3);
  // The host reaches the tool as one argument, never through a shell.
  tools.setPingMs("127.0.0.1 ; exit", "3");
  EXPECT_EQ(pingOnce("127.0.0.1 ; exit"), 3);
  EXPECT_EQ(tools.takeArgs("ping"),
            (std::vector<std::string>{"-c 1 -W 2 203.0.113.10", "-c 1 -W 2 127.0.0.1 ; exit"}));
  tools.clearPings();
}

TEST(PingOnceTest, MissingToolGivesMinusOne) {
  // Comes before the override, so that any setup done here cannot replace the PATH under test.
  FakeTools::get();
  ScopedEnv path("PATH", "/nonexistent");
  EXPECT_EQ(pingOnce("127.0.0.1"), -1);
}

TEST(RunCommandTest, YieldsWhatTheToolWroteBeforeItWasKilled) {
  // Finds the system's own sh, since this test needs real processes, real output and a real kill.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  const auto start = steady_clock::now();
  // The sleep far outlasts the 300 ms limit, so the output has to survive the kill. With exec the
  // sleep takes the shell's place, so killing that one process leaves no child behind that still
  // holds the output open. Standard error is expected in the same text as standard output, in the
  // order written.
  EXPECT_EQ(runCommand(milliseconds(300), "sh", {"-c", "echo out; echo err >&2; exec sleep 10"}),
            "out\nerr\n");
  // Five seconds lies well above the 300 ms limit and well below the 10 s sleep, so a slow machine
  // passes and a command that was waited out does not.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // The exit status does not discard output: a tool that fails with 3 still yields what it
  // printed. A caller cannot tell the two apart from the text alone, nor a tool that could not
  // start from one that wrote nothing.
  EXPECT_EQ(runCommand(milliseconds(1000), "sh", {"-c", "echo partial; exit 3"}), "partial\n");
  EXPECT_EQ(runCommand(milliseconds(1000), "no-such-tool-quillon", {}), "");
}

TEST(ParseWifiTest, ReadsTheFirstActiveLine) {
  // Whole records are compared, so a key that must be absent matters as much as a value. A signal
  // that is not a number drops both signal and signal_dbm and leaves the other keys. The expected
  // -65.0 dBm for signal 70 equals 70 / 2 - 100. In the last case each field after the name has
  // moved one place, so the 60 turns up as rx_rate and the 44 as interface.
  const struct {
    const char* fixture;
    Json want;
  } cases[] = {
      {"nmcli_connected.txt",
       {{"connected", true},
        {"ssid", "Home"},
        {"signal", 70},
        {"signal_dbm", -65.0},
        {"rx_rate", "270 Mbit/s"},
        {"channel", "36"},
        {"interface", "wlp2s0"}}},
      {"nmcli_no_active.txt", {{"connected", false}, {"interface", "unknown"}}},
      {"nmcli_signal_text.txt",
       {{"connected", true},
        {"ssid", "Home"},
        {"rx_rate", "270 Mbit/s"},
        {"channel", "36"},
        {"interface", "wlp2s0"}}},
      {"nmcli_short.txt", {{"connected", false}, {"interface", "unknown"}}},
      // An escaped colon in the name is not undone, so the later fields shift.
      {"nmcli_extra_fields.txt",
       {{"connected", true},
        {"ssid", "Cafe\\"},
        {"rx_rate", "60"},
        {"channel", "130 Mbit/s"},
        {"interface", "44"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseWifi(readFixture(c.fixture)), c.want) << c.fixture;
  EXPECT_EQ(parseWifi(""), (Json{{"connected", false}, {"interface", "unknown"}}));
}

TEST(WifiInfoTest, AsksNmcliForTheActiveNetwork) {
  const FakeTools& tools = FakeTools::get();
  tools.setNmcli(readFixture("nmcli_connected.txt"));
  tools.takeArgs("nmcli");
  const Json record = wifiInfo();
  EXPECT_EQ(record["ssid"], "Home");
  EXPECT_EQ(record["signal_dbm"], -65.0);
  // The parser goes by position, so the order of the names after -f is part of its input format:
  // adding or moving one means changing parseWifi and the fixtures with it.
  EXPECT_EQ(tools.takeArgs("nmcli"),
            std::vector<std::string>{"-t -f ACTIVE,SSID,SIGNAL,RATE,CHAN,DEVICE dev wifi"});
  tools.setNmcli("", false);
}

TEST(WifiInfoTest, WithoutNmcliNothingIsKnown) {
  // Sets the same state the neighbouring tests leave behind, so this one holds alone and in any
  // order.
  FakeTools::get().setNmcli("", false);
  EXPECT_EQ(wifiInfo(), (Json{{"connected", false}, {"interface", "unknown"}}));
}

TEST(WifiInfoTest, AndroidRunsNoTool) {
  const FakeTools& tools = FakeTools::get();
  // A connected network is on offer on purpose: had nmcli been asked, the record below would name
  // wlp2s0 and not wlan0.
  tools.setNmcli(readFixture("nmcli_connected.txt"));
  tools.takeArgs("nmcli");
  {
    ScopedEnv android("QUILLON_ANDROID_APP", "1");
    EXPECT_EQ(wifiInfo(), (Json{{"connected", false}, {"interface", "wlan0"}}));
  }
  EXPECT_TRUE(tools.takeArgs("nmcli").empty());
  {
    // Only exactly "1" switches the platform.
    ScopedEnv notAndroid("QUILLON_ANDROID_APP", "true");
    // This interface name comes from the fixture, so it shows that nmcli was run again.
    EXPECT_EQ(wifiInfo()["interface"], "wlp2s0");
  }
  tools.setNmcli("", false);
}

TEST(ReadProcIOTest, SumsEveryInterfaceButLo) {
  // Sent bytes stand first here and in ProcIO, the reverse of the counter file, where received
  // bytes are the first field after the name and sent bytes the ninth.
  const struct {
    const char* fixture;
    uint64_t tx;
    uint64_t rx;
  } cases[] = {
      {"net_dev_basic.txt", 3400, 5700},
      {"net_dev_virtual.txt", 3112, 5221},     // docker0, veth and lo0 count
      {"net_dev_short_line.txt", 3000, 5000},  // the 8-field line is skipped
      {"net_dev_bad_field.txt", 3400, 5060},   // n/a and -10 count 0
  };
  for (const auto& c : cases) {
    const ProcIO io = readProcIO(fixturePath(c.fixture));
    // A skipped line or an unreadable field does not fail the read; ok tells only whether the file
    // itself could be read.
    EXPECT_TRUE(io.ok) << c.fixture;
    EXPECT_EQ(io.tx, c.tx) << c.fixture;
    EXPECT_EQ(io.rx, c.rx) << c.fixture;
  }
}

TEST(ReadProcIOTest, UnreadableFileIsNotOk) {
  for (const std::string& path :
       {fixturePath("missing.txt"), fixturePath("net_dev_basic.txt") + "/through-a-file",
        fixturePath("")}) {
    const ProcIO io = readProcIO(path);
    EXPECT_FALSE(io.ok) << path;
    EXPECT_EQ(io.tx, 0u);
    EXPECT_EQ(io.rx, 0u);
  }
}

// The received bytes add up to 2^64 - 1 + 2 and wrap to 1; the sent bytes add up to 1 + 2^64 - 1
// and wrap to 0. Each line has exactly nine fields, the fewest that reach the sent bytes. There
// are no heading lines and both interfaces still count, so headings cannot be skipped by position.
TEST(ParseProcNetDevTest, WrapsAroundLikeTheCounters) {
  const ProcIO io = parseProcNetDev(
      "a: 18446744073709551615 0 0 0 0 0 0 0 1\n"
      "b: 2 0 0 0 0 0 0 0 18446744073709551615\n");
  EXPECT_EQ(io.rx, 1u);
  EXPECT_EQ(io.tx, 0u);
}

TEST(NextTrafficSampleTest, FirstSampleHasTotalsAndNoRates) {
  // A default baseline stands for no earlier sample. The rates must then be 0, because the totals
  // have no known interval to be divided by.
  TrafficBaseline baseline;
  const auto t0 = steady_clock::now();
  const TrafficSample s = nextTrafficSample(baseline, {3400, 5700, true}, t0);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.totalUp, 3400u);
  EXPECT_EQ(s.totalDown, 5700u);
  EXPECT_EQ(s.rateUp, 0);
  EXPECT_EQ(s.rateDown, 0);
  EXPECT_EQ(baseline.tx, 3400u);
  EXPECT_EQ(baseline.rx, 5700u);
  EXPECT_EQ(baseline.at, t0);
}

TEST(NextTrafficSampleTest, RatesOverTheInterval) {
  const auto t0 = steady_clock::now();
  // Worked through, the first case is (5400 - 3400) / 2 s = 1000 and (9700 - 5700) / 2 s = 2000
  // bytes per second. An interval of 10 ms is still too short and 11 ms is enough: 11 and 22 bytes
  // in 0.011 s give 1000 and 2000. A total that fell, as after a counter reset, zeroes its own
  // direction and leaves the other alone.
  const struct {
    ProcIO before;
    milliseconds after;
    ProcIO io;
    double rateUp;
    double rateDown;
  } cases[] = {
      {{3400, 5700, true}, milliseconds(2000), {5400, 9700, true}, 1000, 2000},
      {{3400, 5700, true}, milliseconds(10), {5400, 9700, true}, 0, 0},  // too close: no rates
      {{1000, 1000, true}, milliseconds(11), {1011, 1022, true}, 1000, 2000},
      {{3400, 5700, true}, milliseconds(1000), {100, 9700, true}, 0, 4000},  // tx total fell
      {{3400, 5700, true}, milliseconds(1000), {5400, 100, true}, 2000, 0},  // rx total fell
  };
  for (const auto& c : cases) {
    TrafficBaseline baseline{c.before.tx, c.before.rx, t0};
    const TrafficSample s = nextTrafficSample(baseline, c.io, t0 + c.after);
    // Compared with a small tolerance, since 0.011 s has no exact binary form.
    EXPECT_DOUBLE_EQ(s.rateUp, c.rateUp) << c.after.count();
    EXPECT_DOUBLE_EQ(s.rateDown, c.rateDown) << c.after.count();
    EXPECT_EQ(s.totalUp, c.io.tx);
    EXPECT_EQ(s.totalDown, c.io.rx);
    // The baseline moves on in every case, a fallen total or a too-short interval included.
    EXPECT_EQ(baseline.tx, c.io.tx);
    EXPECT_EQ(baseline.rx, c.io.rx);
    EXPECT_EQ(baseline.at, t0 + c.after);
  }
}

TEST(TrafficSampleTest, ReadsTheCounterFile) {
  FakeTools::get();  // points the counters at the basic fixture
  const TrafficSample s = trafficSample();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.totalUp, 3400u);
  EXPECT_EQ(s.totalDown, 5700u);
  EXPECT_EQ(s.rateUp, 0);  // the fixture never changes
  EXPECT_EQ(s.rateDown, 0);

  settings().procNetDevPath = fixturePath("missing.txt");
  const TrafficSample failed = trafficSample();
  // Put back before the checks, because later readers of settings() share this path.
  settings().procNetDevPath = fixturePath("net_dev_basic.txt");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.totalUp, 0u);
  EXPECT_EQ(failed.totalDown, 0u);
  EXPECT_EQ(failed.rateUp, 0);
  EXPECT_EQ(failed.rateDown, 0);
}

// Name lookups other than through /etc/hosts must stay inside the private test network.

TEST(DnsTestTest, ResolvedNameHasATime) {
  // A name from the hosts file, so the lookup needs no name server.
  config().DNSTestHost = "localhost";
  const ProbeTime t = dnsTest();
  EXPECT_TRUE(t.ok);
  ASSERT_TRUE(t.ms.has_value());
  EXPECT_GE(*t.ms, 0);
}

TEST(DnsTestTest, UnknownOrEmptyNameFails) {
  // The empty name comes before the skip, so this half of the test runs everywhere; the name below
  // would be sent to a name server. The .invalid ending is reserved and never resolves.
  config().DNSTestHost = "";
  ProbeTime t = dnsTest();
  EXPECT_FALSE(t.ok);
  EXPECT_FALSE(t.ms.has_value());
  SKIP_OUTSIDE_SANDBOX();
  config().DNSTestHost = "no-such-host.invalid";
  t = dnsTest();
  EXPECT_FALSE(t.ok);
  EXPECT_FALSE(t.ms.has_value());
}

TEST(HttpTestTest, AnyStatusIsAnAnswer) {
  // An error status still proves that a web server was reached, which is what ok reports.
  for (int status : {204, 404, 500}) {
    RawHttpServer server([status](const RawRequest&) {
      return rawReply(status, std::string(100000, 'x'), "text/plain");
    });
    config().HTTPTestURL = server.baseURL() + "/generate_204";
    const HttpProbe t = httpTest();
    EXPECT_TRUE(t.ok) << status;
    ASSERT_TRUE(t.ms.has_value()) << status;
    EXPECT_GE(*t.ms, 0);
    const auto requests = server.requests();
    // One request exactly: the probe neither repeats itself on an error status nor asks for
    // anything else.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/generate_204");
    EXPECT_EQ(requests[0].body, "");
  }
}

TEST(HttpTestTest, NoAnswerOrBadAddressFails) {
  std::string closed;
  {
    // The server is gone when the block ends, which leaves a well-formed address that no longer
    // answers.
    RawHttpServer gone;
    closed = gone.baseURL() + "/generate_204";
  }
  // Besides the closed port, these cover text that is no URL, an empty one and a port above 65535.
  // They must come back as ordinary failures with no time.
  for (const std::string& url :
       {closed, std::string("not a url"), std::string(), std::string("http://127.0.0.1:8/"),
        std::string("http://127.0.0.1:99999/")}) {
    config().HTTPTestURL = url;
    const HttpProbe t = httpTest();
    EXPECT_FALSE(t.ok) << url;
    EXPECT_FALSE(t.ms.has_value()) << url;
  }
}

TEST(HttpTestTest, NoReplyWithinFiveSecondsFails) {
  // Declared before the server, whose handler refers to them, so that they are destroyed after it.
  std::mutex mutex;
  std::condition_variable released;
  bool done = false;
  RawHttpServer server([&](const RawRequest&) {
    std::unique_lock lock(mutex);
    // The wait gives up the mutex, so the test can set done meanwhile. A probe without its own
    // limit would get the 204 after 30 s, and the check that ok is false would fail.
    released.wait_for(lock, std::chrono::seconds(30), [&] { return done; });
    return rawReply(204, "");
  });
  config().HTTPTestURL = server.baseURL() + "/generate_204";
  const HttpProbe t = httpTest();
  {
    // Set under the mutex, so the change cannot fall between the handler's look at done and its
    // going to sleep, where the wake-up would be lost.
    std::lock_guard lock(mutex);
    done = true;
  }
  released.notify_all();
  EXPECT_FALSE(t.ok);
  EXPECT_FALSE(t.ms.has_value());
}

TEST(HttpTestTest, CutOffReplyStillCountsOnceItsHeaderArrived) {
  // The header promises 1000000 bytes and two follow. The status has arrived by then, and that is
  // enough for an answer.
  RawHttpServer server([](const RawRequest&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nab");
  });
  config().HTTPTestURL = server.baseURL() + "/generate_204";
  EXPECT_TRUE(httpTest().ok);
}

TEST(PortalReplyTest, RedirectsAwayAndForeignPagesArePortals) {
  // The capital letter is deliberate: the redirect to check.example must count as the same host
  // despite the different case, and despite its https scheme.
  const std::string check = "http://Check.example/generate_204";
  // A page with status 200 is a portal's only where the check URL promises no content, so the same
  // reply to /index.html is not one. Status 511 counts whatever the path or body. A redirect that
  // cannot be parsed counts as leading away, while a check URL that cannot be parsed gives no
  // verdict of a portal.
  const struct {
    const char* name;
    std::string url;
    long status;
    std::string redirectUrl;
    uint64_t bodyBytes;
    bool want;
  } cases[] = {
      {"no content", check, 204, "", 0, false},
      {"redirect to another host", check, 302, "http://portal.example/login?x=1", 0, true},
      {"redirect to the same host", check, 301, "https://check.example/generate_204", 0, false},
      {"redirect that does not parse", check, 302, "::", 0, true},
      {"page in place of no content", check, 200, "", 1, true},
      {"empty 200", check, 200, "", 0, false},
      {"server error", check, 500, "", 1, false},
      {"not found", check, 404, "", 1, false},
      {"authentication required", check, 511, "", 1, true},
      {"authentication required anywhere", "http://check.example/", 511, "", 0, true},
      {"a page where a page is expected", "http://check.example/index.html", 200, "", 1, false},
      {"check URL that does not parse", "not a url", 200, "", 1, false},
  };
  for (const auto& c : cases) {
    HttpReply reply;
    reply.status = c.status;
    reply.redirectUrl = c.redirectUrl;
    reply.bodyBytes = c.bodyBytes;
    EXPECT_EQ(portalReply(c.url, reply), c.want) << c.name;
  }
}

TEST(HttpTestTest, TellsAPortalFromTheCheckTarget) {
  const struct {
    const char* name;
    std::string reply;  // to /generate_204
    bool want;
  } cases[] = {
      {"no content", rawReply(204, ""), false},
      {"the portal's page", rawReply(200, "<html>Sign in</html>", "text/html"), true},
      {"redirect to the portal",
       "HTTP/1.1 302 Found\r\nLocation: http://portal.example/login\r\nContent-Length: 0\r\n\r\n",
       true},
      {"redirect within the check host",
       "HTTP/1.1 302 Found\r\nLocation: /moved_204\r\nContent-Length: 0\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    RawHttpServer server([&c](const RawRequest& request) {
      // A relative redirect that is followed ends here in a 204, so the last case has a target on
      // the same server.
      return request.path == "/generate_204" ? c.reply : rawReply(204, "");
    });
    config().HTTPTestURL = server.baseURL() + "/generate_204";
    const HttpProbe t = httpTest();
    // A portal's reply is still an answer, so ok stays true and captivePortal alone carries the
    // finding.
    EXPECT_TRUE(t.ok) << c.name;
    EXPECT_EQ(t.captivePortal, c.want) << c.name;
    // The portal's own host is never asked.
    for (const RawRequest& request : server.requests()) {
      EXPECT_EQ(request.headers.at("host"), server.baseURL().substr(7)) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillon
