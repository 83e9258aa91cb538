// The network history: a compact summary of every telemetry record, kept on this machine for 30
// days so that the moments the cloud never heard about (outages) can still be shown.
//
// On disk: <data>/history/YYYY-MM-DD.jsonl, one file per UTC day, one JSON array per line with the
// fields of HistoryRecord in this order:
//   [ts, online, latency, loss, probe1, probe2, probe3, dns_ok, dns_ms, http_ok, http_ms, signal,
//    bw_up, bw_down, uploaded]
// e.g. [1765972800.125,1,12.5,0,11.2,12.5,13.8,1,8.4,1,41.2,70,2048,91234,1]. Booleans are 0/1,
// absent values null, times in milliseconds with two decimals, rates in whole bytes per second.
// Lines are appended with O_APPEND and no fsync: a kill loses at most the line being written, and a
// torn, damaged or foreign line is skipped when read.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/latency_probes.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// Files older than this are removed, and the oldest files beyond kHistoryMaxBytes.
inline constexpr int kHistoryDays = 30;
inline constexpr uint64_t kHistoryMaxBytes = 64ull << 20;
// Like the data directory: the user's own.
inline constexpr mode_t kHistoryDirMode = 0700;
inline constexpr mode_t kHistoryFileMode = 0600;

struct HistoryRecord {
  double ts = 0;                                 // Unix seconds
  bool online = false;                           // at least one probe answered
  std::optional<double> latency;                 // ms, mean of the probes that answered
  double loss = 100;                             // percent
  // ms per probe, in kLatencyProbes order
  std::array<std::optional<double>, kLatencyProbes.size()> probes;
  bool dnsOk = false;
  std::optional<double> dnsMs;
  bool httpOk = false;
  std::optional<double> httpMs;
  std::optional<double> signal;                  // Wi-Fi signal, percent
  double bwUp = 0;                               // bytes per second
  double bwDown = 0;                             // bytes per second
  bool uploaded = false;                         // the upload of this record reached the cloud
};

// One line of the file, with its line break.
std::string encodeHistoryLine(const HistoryRecord& record);
// The record of one line (without its line break); nullopt for anything that is not exactly such a
// line.
std::optional<HistoryRecord> decodeHistoryLine(std::string_view line);

// The wall clock may lead the newest trusted record by this much at one step: a machine that was
// off for hours picks up where it is at once.
inline constexpr double kClockLeadSeconds = 86400;
// A wall clock further ahead is believed only once it has stayed there this long, moving with the
// monotonic clock within kClockDriftSeconds: a clock set wrong for a while cannot age the history
// or the backlog away.
inline constexpr double kClockSettleSeconds = 3600;
inline constexpr double kClockDriftSeconds = 60;

// The time that history retention and backlog expiry go by.
struct RetentionClock {
  double time = 0;    // what retention and expiry act on, Unix seconds
  double newest = 0;  // the newest trusted wall-clock time (that of the newest trusted record);
                      // 0: none yet
  std::optional<double> aheadWall;  // the wall clock when first seen too far ahead of `newest`,
                                    // while it stays there
  double aheadSince = 0;            // the monotonic clock then, seconds
};

// The clock after a step at wall-clock time `wall` and monotonic time `monotonic` (seconds): `wall`
// when it is at most kClockLeadSeconds past `newest` (earlier included) or has stayed further ahead
// for kClockSettleSeconds, else `newest` (so expiry waits).
RetentionClock advanceRetentionClock(const RetentionClock& seen, double wall, double monotonic);

// <data>/history.
std::string historyDir();

// Makes `dir` (0700) and its missing parents, correcting its mode. Error: "history <dir>: <cause>"
// or makeDirs's.
Status ensureHistoryDir(const std::string& dir);

// The retention clock of the history under `dir` after a step at `wall` (the monotonic clock from
// settings()). The first step for a directory starts from its newest record not after `wall`,
// leaving out the records after a forward gap over kClockLeadSeconds that do not yet span
// kClockSettleSeconds (a wrong clock before a restart). Safe for concurrent use.
RetentionClock historyClock(const std::string& dir, double wall);

// Appends `record` to the file of its day under `dir` (0700, created when missing; files 0600, a
// file of another mode is corrected). Steps the retention clock with the record's time as the wall
// clock, and prunes by it when a new day file begins. Safe for concurrent use.
// Error: "history <path>: <cause>".
Status appendHistory(const std::string& dir, const HistoryRecord& record);
// appendHistory into historyDir().
Status appendHistory(const HistoryRecord& record);

// Calls `visit` with each record under `dir` with from <= ts < to, oldest first (in file order
// within a day), without keeping them. Unreadable files and lines are skipped.
void scanHistory(const std::string& dir, double from, double to,
                 const std::function<void(const HistoryRecord&)>& visit);
// The same records, kept.
std::vector<HistoryRecord> readHistory(const std::string& dir, double from, double to);

// Removes day files under `dir` whose day ended more than kHistoryDays before `now` (the retention
// clock's time), then, while all of them together exceed `maxBytes`, first the files of days that
// begin after `now` (written while the clock was wrong), then the oldest; the newest file not after
// `now` and the file named `writing` always stay. Corrects the mode of the rest. Returns how many
// files were removed.
int pruneHistory(const std::string& dir, double now, uint64_t maxBytes = kHistoryMaxBytes,
                 std::string_view writing = {});

}  // namespace quillon
