// The network history: a compact summary of every telemetry record, kept on this machine for 30
// days so that the moments the cloud never heard about (outages) can still be shown.
//
// On disk: <data>/history/history.db (0600 in a 0700 folder), an SQLite database in WAL mode with
// synchronous=NORMAL (tables in schema.cc): a kill loses at most the record being written. One
// writer in the process (this unit's, shared by the backlog, the speed results and the events);
// readers open read-only connections of their own, so a long query never holds up a write.
//
// Earlier versions kept day files, <data>/history/YYYY-MM-DD.jsonl, one JSON array per line:
//   [ts, online, latency, loss, probe1, probe2, probe3, dns_ok, dns_ms, http_ok, http_ms, signal,
//    bw_up, bw_down, uploaded]
// e.g. [1765972800.125,1,12.5,0,11.2,12.5,13.8,1,8.4,1,41.2,70,2048,91234,1], with backlog.jsonl
// and speed.jsonl beside them. The first start that finds them reads them all into the database
// in one transaction and removes them once it has committed.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/latency_probes.h"
#include "history/sqlite.h"
#include "platform/json.h"
#include "platform/result.h"

namespace quillon {

// Days older than this are removed, and the oldest days beyond kHistoryMaxBytes.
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
  // The line's echo window, ms: its least and 95th-percentile round trip, and its jitter (the mean
  // absolute difference of consecutive answered round trips). Absent when the record was not
  // measured from the echo window (older records, a tick that pinged once per probe).
  std::optional<double> latencyMin;
  std::optional<double> latencyP95;
  std::optional<double> jitter;
  bool dnsOk = false;
  std::optional<double> dnsMs;
  bool httpOk = false;
  std::optional<double> httpMs;
  std::optional<double> signal;                  // Wi-Fi signal, percent
  double bwUp = 0;                               // bytes per second
  double bwDown = 0;                             // bytes per second
  bool uploaded = false;                         // the upload of this record reached the cloud
};

// One line of a day file, with its line break.
std::string encodeHistoryLine(const HistoryRecord& record);
// The record of one line of a day file (without its line break); nullopt for anything that is not
// exactly such a line.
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

// The file of the database under `dir`.
std::string historyDatabasePath(const std::string& dir);

// The retention clock of the history under `dir` after a step at `wall` (the monotonic clock from
// settings()). The first step for a directory starts from its newest record not after `wall`,
// leaving out the records after a forward gap over kClockLeadSeconds that do not yet span
// kClockSettleSeconds (a wrong clock before a restart). Safe for concurrent use.
RetentionClock historyClock(const std::string& dir, double wall);

// Stores `record` in the database under `dir` (folder 0700 and file 0600, made when missing or
// corrected), unless one of the same time is stored already. Steps the retention clock with the
// record's time as the wall clock, and prunes by it when the record begins a new UTC day. Safe for
// concurrent use. A failure is logged, once for each kind until a write succeeds again. Error:
// "history <path>: <cause>".
Status appendHistory(const std::string& dir, const HistoryRecord& record);
// appendHistory into historyDir().
Status appendHistory(const HistoryRecord& record);

// Calls `visit` with each record under `dir` with from <= ts < to, oldest first, without keeping
// them. Nothing when there is no readable database.
void scanHistory(const std::string& dir, double from, double to,
                 const std::function<void(const HistoryRecord&)>& visit);
// The same for each of `ranges` (from, to) in turn, from a connection of the caller's. Error:
// "history <path>: <cause>".
Status scanHistory(Database& db, const std::vector<std::pair<double, double>>& ranges,
                   const std::function<void(const HistoryRecord&)>& visit);
// The same records, kept.
std::vector<HistoryRecord> readHistory(const std::string& dir, double from, double to);

// Removes the records of UTC days that ended more than kHistoryDays before `now` (the retention
// clock's time), in small batches, then, while the database holds more than `maxBytes`
// (historyBytes), whole days: first those that begin after `now` (written while the clock was
// wrong), then the oldest; the newest day not after `now` and the day of `writing` always stay.
// Gives the freed pages back to the file system. Returns how many days were removed.
int pruneHistory(const std::string& dir, double now, uint64_t maxBytes = kHistoryMaxBytes,
                 std::optional<double> writing = std::nullopt);

// The bytes of the database's pages in use under `dir`; 0 without a readable database.
uint64_t historyBytes(const std::string& dir);

// For the history's own units. Runs `work` with the writer's connection to the database under
// `dir` (opened, migrated and imported into first), under the writer's lock; a failure of the
// opening or of `work` is logged as appendHistory's are, and returned.
Status withHistoryWriter(const std::string& dir, const std::function<Status(Database&)>& work);
// A read-only connection of its own to the database under `dir`. A folder of the old layout is
// imported first. Error: "history <path>: <cause>".
Result<Database> openHistoryReader(const std::string& dir);

// For tests: runs inside the import's transaction just before it commits; an error makes the
// import fail (the empty function: none).
void setHistoryImportCheck(std::function<Status()> check);

}  // namespace quillon
