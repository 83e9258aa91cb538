// Records of the development cloud's in-memory state, shared by the server and the dashboard.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace quillon::devcloud {

// How many telemetry records, job results and speed results are kept per device.
inline constexpr size_t kKeptRecords = 100;

// Latency and loss points kept per device for its chart: a day of 10-second records.
inline constexpr size_t kKeptPoints = 8640;

// What the chart shows of one telemetry record, placed by the record's own time, so records sent
// late from an agent's backlog land where they belong.
struct HistoryPoint {
  double ts = 0;  // the record's sample ts, Unix seconds
  bool online = false;
  std::optional<double> latency;  // ms
  double loss = 100;              // percent
};

// Something a device sent, with the time it arrived.
struct Received {
  double receivedAt = 0;  // Unix seconds
  Json record;
};

struct Job {
  Json id;              // queued as given (an integer unless a test wants a malformed job)
  std::string type;     // "ping", "trace", "worldmap", "speedtest" or anything a test queues
  Json request;         // queued as given; {} by default
  double queuedAt = 0;  // Unix seconds
};

struct JobResult {
  Json id;
  std::string type;  // of the job the result answers
  Json request;      // of the job the result answers
  bool ok = false;
  Json result;
  double receivedAt = 0;  // Unix seconds
  std::string body;       // the post exactly as received
};

struct Device {
  std::string id;     // "d1", "d2"... in pairing order; names the device in /devcloud/
  std::string token;  // the bearer token handed out by the latest pairing
  std::string name;   // device_name as typed when pairing
  std::string email;  // account e-mail as sent when pairing
  std::string installationID;
  std::string platform;
  std::string hostname;
  std::string agentVersion;
  double pairedAt = 0;                   // Unix seconds of the latest pairing
  std::deque<Received> telemetry;        // in arrival order, at most kKeptRecords
  std::deque<HistoryPoint> history;      // by ts, oldest first, at most kKeptPoints
  std::deque<Job> queued;                // waiting for the next poll
  std::vector<Job> sent;                 // handed out, no result yet
  std::deque<JobResult> results;         // oldest first, at most kKeptRecords
  Json speedSettings;                    // served whole by agent/config
  std::deque<Received> speedResults;     // posted to agent/speed, oldest first
  std::map<std::string, int64_t> calls;  // authorised requests per endpoint ("agent/jobs")
};

}  // namespace quillon::devcloud
