// Start-up and close of the agent side of the process, and the browser launcher.
#pragma once

#include <string>

#include "platform/result.h"

namespace quillon {

// The local bridge's dashboard, where the browser is sent: "http://127.0.0.1:8765/dashboard".
std::string dashboardUrl();

// Paths, configuration (and the token holder from it), a new CSRF token, and the start log line.
// Error: the directory-creation failure of initPaths(); then nothing else has run.
Status initAgentCore();

// Stops the agent core, then closes the log file.
void closeAgentCore();

// For a start that could not bind the Control Center's port `port` on the loopback address
// (`bindError`), on linux: when the listener there was made by this user, another instance of
// ours is running, and the browser is sent to its dashboard; yields 0. Otherwise (another user's
// process, which could serve a look-alike sign-in page, or a holder that cannot be found) logs
// why ("port 8766 is held by another user's process", or the bind error and the failed lookup),
// writes the same line to standard error, opens nothing and yields 1. On android nothing is
// opened and it yields 0.
int showRunningInstance(int port, const Status& bindError);

// Shows `url` in the first of microsoft-edge, google-chrome, chromium, chromium-browser found on
// PATH (as an app window), else through xdg-open, else gio; on android nothing. Never waits for
// the program and reports nothing.
void openBrowser(const std::string& url);

}  // namespace quillon
