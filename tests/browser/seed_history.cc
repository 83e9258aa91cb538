// Writes a history for the browser tests of the history page through the history's own store:
// records with every figure (the day files of the old layout have no room for the echo window's)
// and the line's events.
//
//   seed_history DIR < LINES
//
// DIR is the agent's history folder (<data>/history). Each line of standard input is one JSON
// object: {"record": {...}} with HistoryRecord's fields by their names (ts, online, latency,
// loss, probes, dnsOk, dnsMs, httpOk, httpMs, signal, bwUp, bwDown, uploaded, latencyMin,
// latencyP95, jitter; absent: the field's default, null: none), or {"event": {"kind", "start",
// "end", "cause", "loss"}} with a kind of lineEventKindName's. Stops at the first line it cannot
// store: "line N: <why>", exit status 1.
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "history/events.h"
#include "history/line_event.h"
#include "history/store.h"
#include "platform/json.h"
#include "platform/result.h"

namespace {

using quillon::Json;
using quillon::Result;
using quillon::Status;

// The value of `key` in `object`: `fallback` when absent. Throws nlohmann's error on a wrong type.
template <class T>
T field(const Json& object, const char* key, T fallback) {
  return object.contains(key) ? object.at(key).get<T>() : fallback;
}

std::optional<double> optionalField(const Json& object, const char* key) {
  if (!object.contains(key) || object.at(key).is_null()) return std::nullopt;
  return object.at(key).get<double>();
}

quillon::HistoryRecord recordOf(const Json& j) {
  quillon::HistoryRecord r;
  r.ts = j.at("ts").get<double>();
  r.online = field(j, "online", r.online);
  r.latency = optionalField(j, "latency");
  r.loss = field(j, "loss", r.loss);
  if (j.contains("probes")) {
    const Json& probes = j.at("probes");
    if (!probes.is_array() || probes.size() != r.probes.size()) {
      throw std::invalid_argument("probes: one value per probe");
    }
    for (size_t i = 0; i < r.probes.size(); ++i) {
      if (!probes[i].is_null()) r.probes[i] = probes[i].get<double>();
    }
  }
  r.dnsOk = field(j, "dnsOk", r.dnsOk);
  r.dnsMs = optionalField(j, "dnsMs");
  r.httpOk = field(j, "httpOk", r.httpOk);
  r.httpMs = optionalField(j, "httpMs");
  r.signal = optionalField(j, "signal");
  r.bwUp = field(j, "bwUp", r.bwUp);
  r.bwDown = field(j, "bwDown", r.bwDown);
  r.uploaded = field(j, "uploaded", r.uploaded);
  r.latencyMin = optionalField(j, "latencyMin");
  r.latencyP95 = optionalField(j, "latencyP95");
  r.jitter = optionalField(j, "jitter");
  return r;
}

quillon::LineEvent eventOf(const Json& j) {
  quillon::LineEvent e;
  const std::optional<quillon::LineEventKind> kind =
      quillon::lineEventKindFromName(j.at("kind").get<std::string>());
  if (!kind) throw std::invalid_argument("kind: not a line event's");
  e.kind = *kind;
  e.start = j.at("start").get<double>();
  e.end = optionalField(j, "end");
  e.cause = field(j, "cause", e.cause);
  e.lossPercent = optionalField(j, "loss");
  return e;
}

// Stores one line of input.
Status store(const std::string& dir, const std::string& line) {
  const Result<Json> parsed = quillon::parseJSON(line);
  if (!parsed.ok()) return parsed.status();
  try {
    if (parsed->contains("record")) {
      return quillon::appendHistory(dir, recordOf(parsed->at("record")));
    }
    if (parsed->contains("event")) {
      return quillon::recordLineEvent(dir, eventOf(parsed->at("event")));
    }
  } catch (const std::exception& e) {
    return Status::error(e.what());
  }
  return Status::error("neither a record nor an event");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: seed_history DIR < LINES\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::string line;
  for (int n = 1; std::getline(std::cin, line); ++n) {
    if (const Status s = store(dir, line); !s.ok()) {
      std::fprintf(stderr, "line %d: %s\n", n, s.message().c_str());
      return 1;
    }
  }
  return 0;
}
