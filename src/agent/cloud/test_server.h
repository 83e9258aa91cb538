// For tests only: a real HTTP server on 127.0.0.1 (ephemeral port) that records every request it
// receives and answers through a handler the test supplies.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http_server.h"

namespace quillon {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::string body;
  // The headers the cloud client is expected to set; absent when not sent.
  std::map<std::string, std::optional<std::string>> headers;
};

// What a fake cloud answers. The test changes it between requests while a connection thread may
// still be sending the previous answer, so readers always get their own copy.
struct CannedReply {
  int status = 200;
  std::string body;
};

class GuardedReply {
 public:
  void set(CannedReply reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  CannedReply get() const {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  // Answers `response` as JSON with a copy that outlives the send.
  void sendTo(HttpResponse& response) const {
    const CannedReply reply = get();
    response.setHeader("Content-Type", "application/json");
    response.send(reply.status, reply.body);
  }

 private:
  mutable std::mutex mutex_;
  CannedReply reply_;  // guarded by mutex_
};

class TestServer {
 public:
  // Every path goes to `handler` after the request (body included) has been recorded.
  explicit TestServer(std::function<void(const RecordedRequest&, HttpResponse&)> handler) {
    Result<Listener> listener = Listener::bind("127.0.0.1", 0);
    if (!listener.ok()) {
      ADD_FAILURE() << listener.message();
      return;
    }
    port_ = listener->port();
    Router router;
    router.fallback([this, handler = std::move(handler)](HttpRequest& request,
                                                         HttpResponse& response) {
      RecordedRequest recorded;
      recorded.method = request.method();
      recorded.target = request.target();
      Result<std::string> body = request.readBodyUpTo(kDefaultBodyLimit);
      if (body.ok()) recorded.body = *body;
      for (const char* name : {"Authorization", "Accept", "User-Agent", "Content-Type"}) {
        recorded.headers[name] =
            request.hasHeader(name) ? std::optional(request.header(name)) : std::nullopt;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
      }
      handler(recorded, response);
    });
    server_ = std::make_unique<HttpServer>(std::move(*listener), std::move(router));
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // Returns once no handler runs any more: handlers may use the test's own variables.
  ~TestServer() {
    if (server_ == nullptr) return;
    server_->closeNow();
    thread_.join();
    if (!server_->waitForConnections(std::chrono::steady_clock::now() + std::chrono::seconds(30))) {
      ADD_FAILURE() << "a handler still runs 30 s after the server closed";
    }
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;  // guarded by mutex_
  int port_ = 0;
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

// An HTTPS cloud on 127.0.0.1 for tests: nginx (single process, in a temporary directory) with a
// certificate for 127.0.0.1 from a throw-away CA made by openssl for this one test. The CA is
// trusted only where a test passes caFile() to setHttpTrustFile, never by the machine.
// `locations` is nginx text inside the server block, for example
// "location = /a { return 307 http://127.0.0.1:9/a; }".
class HttpsTestCloud {
 public:
  explicit HttpsTestCloud(const std::string& locations) {
    char pattern[] = "/tmp/quillon-tls-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    dir_ = pattern;
    Result<Listener> probe = Listener::bind("127.0.0.1", 0);
    if (!probe.ok()) {
      ADD_FAILURE() << probe.message();
      return;
    }
    port_ = probe->port();
    probe = Listener();  // frees the port for nginx
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    const std::string commands =
        "cd '" + dir_ + "' && "
        "openssl req -x509 " + key + "-keyout ca.key -out ca.pem -days 1 "
        "-subj '/CN=Quillon test CA' -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign && "
        "openssl req " + key + "-keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
        "printf 'subjectAltName=IP:127.0.0.1\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 "
        "-extfile server.ext -out server.pem && "
        "mkdir temp && nginx -p '" + dir_ + "' -c nginx.conf -e error.log";
    std::ofstream(dir_ + "/nginx.conf")
        << "master_process off;\ndaemon on;\nuser root root;\npid nginx.pid;\nerror_log error.log;\n"
        << "events {}\nhttp {\naccess_log off;\nclient_body_temp_path temp;\n"
        << "proxy_temp_path temp;\nfastcgi_temp_path temp;\nuwsgi_temp_path temp;\n"
        << "scgi_temp_path temp;\nserver {\nlisten 127.0.0.1:" << port_ << " ssl;\n"
        << "ssl_certificate server.pem;\nssl_certificate_key server.key;\n"
        << locations << "\n}\n}\n";
    // nginx forks into the background once it listens. Inside the test network's namespace we are
    // root, and nginx would hand its files to a user that does not exist there: it stays root.
    if (std::system((commands + " >setup.log 2>&1").c_str()) != 0) {
      std::ifstream log(dir_ + "/setup.log");
      ADD_FAILURE() << "HTTPS test cloud did not start: " << log.rdbuf();
    }
  }
  ~HttpsTestCloud() {
    std::ifstream pidFile(dir_ + "/nginx.pid");
    pid_t pid = 0;
    if (pidFile >> pid && pid > 0) ::kill(pid, SIGTERM);
    std::error_code ignored;  // a leftover temporary directory is harmless
    std::filesystem::remove_all(dir_, ignored);
  }
  HttpsTestCloud(const HttpsTestCloud&) = delete;
  HttpsTestCloud& operator=(const HttpsTestCloud&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The throw-away CA's certificate.
  std::string caFile() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
  int port_ = 0;
};

}  // namespace quillon
