#include "bridge/host_check.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"

namespace quillon {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;

struct HostCase {
  std::string host;  // "-" for no Host header at all
  bool allowed;
};

TEST(HostCheckTest, OnlyLoopbackNamesWithTheServersOwnPort) {
  const CheckHook check = hostCheck(8765);
  for (const HostCase& c : std::vector<HostCase>{
           {"-", true},
           {"127.0.0.1", true},
           {"127.0.0.1:8765", true},
           {"localhost", true},
           {"localhost:8765", true},
           {"[::1]", true},
           {"[::1]:8765", true},
           {"evil.example:8765", false},
           {"evil.example", false},
           {"0.0.0.0:8765", false},
           {"127.0.0.2:8765", false},
           {"127.1:8765", false},
           {"localhost.evil.example", false},
           {"127.0.0.1.nip.io:8765", false},
           {"localhost:9999", false},
           {"127.0.0.1:8766", false},
           {"127.0.0.1:", false},
           {"LOCALHOST:8765", false},
           {"::1", false},
           {"", false},
       }) {
    for (const char* method : {"GET", "POST", "OPTIONS"}) {
      FakeRequest request(method, "/health");
      if (c.host != "-") request.withHeader("Host", c.host);
      FakeResponse response;
      EXPECT_EQ(check(request, response), c.allowed) << c.host << " " << method;
      if (c.allowed) {
        EXPECT_FALSE(response.started()) << c.host;
      } else {
        EXPECT_EQ(response.status(), 403) << c.host;
        EXPECT_EQ(response.body(), "host denied\n") << c.host;
      }
    }
  }
}

TEST(HostCheckTest, UsesThePortItWasMadeFor) {
  const CheckHook check = hostCheck(8766);
  FakeRequest own("GET", "/");
  own.withHeader("Host", "localhost:8766");
  FakeRequest other("GET", "/");
  other.withHeader("Host", "localhost:8765");
  FakeResponse ownReply, otherReply;
  EXPECT_TRUE(check(own, ownReply));
  EXPECT_FALSE(check(other, otherReply));
}

}  // namespace
}  // namespace quillon
