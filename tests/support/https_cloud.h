// An HTTPS server for tests, with a certificate from a CA made for the one test.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/listener.h"

namespace quillon::testing {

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

}  // namespace quillon::testing
