// A fake cloud for tests: a real server on loopback that records every request it receives and
// answers through a handler the test supplies.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_server.h"
#include "support/local_server.h"

namespace quillon::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  // The headers a cloud client is expected to set; absent when not sent.
  std::map<std::string, std::optional<std::string>> headers;
};

// What a fake cloud answers.
struct CannedReply {
  int status = 200;
  std::string body;
};

// A CannedReply that the test changes between requests while a connection thread may still be
// sending the previous one, so readers always get their own copy.
class GuardedReply {
 public:
  void set(CannedReply reply);
  CannedReply get() const;
  // Answers `response` as JSON with a copy that outlives the send.
  void sendTo(HttpResponse& response) const;

 private:
  mutable std::mutex mutex_;
  CannedReply reply_;  // guarded by mutex_
};

class RecordingServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, HttpResponse&)>;

  // Every path goes to `handler` after the request (body included) has been recorded.
  explicit RecordingServer(Handler handler);

  int port() const { return server_.port(); }
  // "http://127.0.0.1:port", without a slash at the end.
  std::string baseURL() const { return server_.url(""); }
  // Every request so far, oldest first.
  std::vector<RecordedRequest> requests() const;

 private:
  Router router(Handler handler);

  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  LocalServer server_;                     // last: its handlers use the members above
};

}  // namespace quillon::testing
