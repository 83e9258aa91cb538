// For tests only: a stand-in for the cloud's ingest endpoint.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "history/backlog.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quillon::testing {

// Stands in for the cloud: answers each post with the next scripted status (ok once the script is
// used up) and keeps the sample times of what it was sent, in order.
struct FakeCloud {
  std::deque<Status> script;
  std::vector<double> received;

  IngestPost post() {
    return [this](const std::string& body) {
      Result<Json> parsed = parseJSON(body);
      EXPECT_TRUE(parsed.ok()) << body;
      received.push_back(parsed.ok() ? (*parsed)["sample"]["ts"].get<double>() : -1);
      if (script.empty()) return Status();
      Status next = script.front();
      script.pop_front();
      return next;
    };
  }
};

}  // namespace quillon::testing
