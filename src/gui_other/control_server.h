// The Control Center: an HTTP server on 127.0.0.1:8766 for the life of the process, serving the
// control page and the API that starts and stops the agent core, stores a recovery device token,
// opens the recordings folder and ends the process.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "gui_other/metrics.h"
#include "platform/http_server.h"
#include "platform/result.h"
#include "process/server_options.h"

namespace quillon {

// The control server and its serving task.
struct ControlServer {
  std::unique_ptr<HttpServer> server;
  std::thread serving;

  // Closes what is still open at once and waits for the serving task.
  ~ControlServer();
};

// Builds the routes and the server on `listener` and starts serving on a task of its own; the
// metrics route takes the line watch's figures from `metrics`.
std::unique_ptr<ControlServer> startControlServer(Listener listener, MetricsSources metrics = {});

// Creates the recordings directory and shows it: on android only a text naming it; on linux
// through xdg-open or gio (empty text), or a text naming it when neither exists.
// Error: the directory-creation or program-start failure.
Result<std::string> openRecordingsFolder();

}  // namespace quillon
