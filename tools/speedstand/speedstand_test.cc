#include "speedstand/speedstand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "platform/http_connection.h"
#include "support/http_stream.h"
#include "support/wait.h"

namespace quillon::speedstand {
namespace {

using namespace std::chrono_literals;

class StandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<TestCA> made = makeTestCA();
    ASSERT_TRUE(made.ok()) << made.message();
    ca = *made;
    char pattern[] = "/tmp/quillon-standin-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    trustFile = dir + "/ca.pem";
    write(trustFile, ca.caCert);
    setHttpTrustFile(trustFile);
  }
  void TearDown() override {
    setHttpTrustFile("");
    std::error_code ignored;  // a leftover temporary directory is not worth failing a test for
    std::filesystem::remove_all(dir, ignored);
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  std::unique_ptr<StandIn> start(const Behaviour& behaviour) {
    Result<std::unique_ptr<StandIn>> started = StandIn::start(ca, behaviour);
    EXPECT_TRUE(started.ok()) << started.message();
    return started.ok() ? std::move(*started) : nullptr;
  }

  TestCA ca;
  std::string dir;
  std::string trustFile;
};

TEST_F(StandInTest, PacesAndCountsBothDirections) {
  Behaviour behaviour;
  behaviour.mbps = 80;  // 10 MB/s
  behaviour.firstByteDelay = 30ms;
  std::unique_ptr<StandIn> standIn = start(behaviour);
  ASSERT_TRUE(standIn);

  HttpCall down;
  down.url = standIn->baseURL() + "/__down?bytes=1000000&cachebust=1";
  down.keepBody = false;
  Result<HttpReply> got = httpCall(down);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->bodyBytes, 1'000'000u);
  // The stand-in counts a piece after its write returns, which may be after the client has it.
  EXPECT_TRUE(quillon::testing::waitFor(
      [&] { return standIn->bytesSent() == 1'000'000u; }, quillon::testing::kEventWait))
      << standIn->bytesSent();
  // The delay comes before the first byte, and the body is never faster than the pace (timed
  // from the request, since a busy client that takes the first bytes late would shorten the
  // body's own span): the first 16 KiB go at once, the rest take 98 ms.
  EXPECT_GE(got->timing.replyStarted - got->timing.requestSent, 30ms);
  EXPECT_GE(got->timing.bodyEnded - got->timing.requestSent, 30ms + 95ms);

  const std::string block(1000, 'u');
  HttpCall up;
  up.method = "POST";
  up.url = standIn->baseURL() + "/__up";
  up.repeatedBlock = &block;
  up.repeatedBodyBytes = 500'000;
  Result<HttpReply> sent = httpCall(up);
  ASSERT_TRUE(sent.ok()) << sent.message();
  EXPECT_EQ(sent->body, R"({"ok":true})");
  EXPECT_EQ(standIn->bytesReceived(), 500'000u);
  EXPECT_GE(sent->timing.replyStarted - sent->timing.requestSent, 30ms + 45ms);
  EXPECT_EQ(standIn->connections(), 1);
}

// The bottleneck's queue: a small request waits it only while a transfer's body is moving.
TEST_F(StandInTest, QueueDelaysSmallRequestsWhileATransferRuns) {
  Behaviour behaviour;
  behaviour.mbps = 80;  // 10 MB/s: the download below takes half a second
  behaviour.queueDelay = 400ms;
  std::unique_ptr<StandIn> standIn = start(behaviour);
  ASSERT_TRUE(standIn);
  HttpOwnConnection own;
  HttpCall small;
  small.url = standIn->baseURL() + "/__down?bytes=0&cachebust=1";
  const auto wait = [&] {
    Result<HttpReply> got = httpCallOn(own, small);
    EXPECT_TRUE(got.ok()) << got.message();
    return got.ok() ? got->timing.replyStarted - got->timing.requestSent : 0ms;
  };
  EXPECT_LT(wait(), 400ms);  // nothing in the queue

  std::thread transfer([&] {
    HttpCall down;
    down.url = standIn->baseURL() + "/__down?bytes=5000000&cachebust=2";
    down.keepBody = false;
    EXPECT_TRUE(httpCall(down).ok());
  });
  ASSERT_TRUE(quillon::testing::waitFor([&] { return standIn->bytesSent() > 0; },
                                        quillon::testing::kEventWait));
  EXPECT_GE(wait(), 400ms);
  transfer.join();
  EXPECT_EQ(standIn->smallRequests(), 2);
  // The small requests kept a connection of their own beside the transfer's.
  EXPECT_EQ(standIn->connections(), 2);
}

// A new TLS connection reuses the trust store parsed for an earlier one: replacing the file's
// content changes nothing, while a different file is read afresh. No session is resumed, so every
// handshake checks the certificate against the store.
TEST_F(StandInTest, NewConnectionsKeepTheParsedTrustStore) {
  Behaviour closing;
  closing.closeAfterReply = true;
  closing.resumeSessions = false;
  std::unique_ptr<StandIn> standIn = start(closing);
  ASSERT_TRUE(standIn);
  HttpCall call;
  call.url = standIn->baseURL() + "/ping";
  ASSERT_TRUE(httpCall(call).ok());

  Result<TestCA> other = makeTestCA();
  ASSERT_TRUE(other.ok());
  write(trustFile, other->caCert);
  Result<HttpReply> again = httpCall(call);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(standIn->connections(), 2);

  const std::string otherFile = dir + "/other.pem";
  write(otherFile, other->caCert);
  setHttpTrustFile(otherFile);
  Result<HttpReply> refused = httpCall(call);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.message().starts_with("SSL peer certificate or SSH remote key was not OK") ||
              refused.message().starts_with("Peer certificate cannot be authenticated"))
      << refused.message();
}

// The same for streams (a radio station behind HTTPS): each opens a new connection.
TEST_F(StandInTest, NewStreamsKeepTheParsedTrustStore) {
  Behaviour fullHandshakes;
  fullHandshakes.resumeSessions = false;
  std::unique_ptr<StandIn> standIn = start(fullHandshakes);
  ASSERT_TRUE(standIn);
  const auto readStream = [&]() -> Status {
    HttpStreamOptions options;
    options.url = standIn->baseURL() + "/__down?bytes=10";
    Result<std::unique_ptr<HttpStream>> stream = HttpStream::open(options);
    if (!stream.ok()) return stream.status();
    return quillon::testing::readToEnd(**stream).status();
  };
  const Status first = readStream();
  ASSERT_TRUE(first.ok()) << first.message();

  Result<TestCA> other = makeTestCA();
  ASSERT_TRUE(other.ok());
  write(trustFile, other->caCert);
  const Status again = readStream();
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(standIn->connections(), 2);

  const std::string otherFile = dir + "/other.pem";
  write(otherFile, other->caCert);
  setHttpTrustFile(otherFile);
  const Status refused = readStream();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.message().starts_with("SSL peer certificate or SSH remote key was not OK") ||
              refused.message().starts_with("Peer certificate cannot be authenticated"))
      << refused.message();
}

}  // namespace
}  // namespace quillon::speedstand
