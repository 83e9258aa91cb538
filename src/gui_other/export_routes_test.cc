#include "gui_other/export_routes.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "gui_other/control_server.h"
#include "history/events.h"
#include "history/store.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "process/log.h"
#include "process/test_data_dir.h"
#include "support/env.h"
#include "support/fake_request.h"
#include "support/files.h"

namespace quillon {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kCsvHeader[] =
    "time,ts,online,latency_ms,loss_percent,latency_min_ms,latency_p95_ms,jitter_ms,"
    "probe_cloudflare,probe_google,probe_quad9,dns_ok,dns_ms,http_ok,http_ms,signal_percent,"
    "bw_up_bytes_per_s,bw_down_bytes_per_s,uploaded\r\n";

// A record whose fields vary with `i`: every optional value absent in some, fractions of a second.
HistoryRecord record(double ts, int i) {
  HistoryRecord r;
  r.ts = ts;
  r.online = i % 7 != 0;
  r.loss = r.online ? (i % 5) * 12.5 : 100;
  if (r.online) {
    r.latency = 10.25 + i % 9;
    if (i % 5 != 0) {
      r.latencyMin = 8.5 + i % 4;
      r.latencyP95 = 14.75 + i % 6;
      r.jitter = 0.25 * (i % 9);
    }
    r.probes = {9.5 + i % 3, i % 4 == 0 ? std::nullopt : std::optional(11.125), 12.0 + 1.0 / 3};
    r.dnsOk = i % 6 != 0;
    if (r.dnsOk) r.dnsMs = 4.5 + i % 5;
    r.httpOk = i % 8 != 0;
    if (r.httpOk) r.httpMs = 40.75;
  }
  if (i % 3 != 0) r.signal = 55 + i % 40;
  r.bwUp = 1800.5 * (i % 11);
  r.bwDown = 91234 + i;
  r.uploaded = i % 10 != 0;
  return r;
}

std::string isoTime(double unixSeconds) {
  const auto seconds = static_cast<time_t>(std::floor(unixSeconds));
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

Json optional(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

// The object a record should come back as, built field by field here.
Json expected(const HistoryRecord& r) {
  return Json{{"time", isoTime(r.ts)},
              {"ts", r.ts},
              {"online", r.online},
              {"latency_ms", optional(r.latency)},
              {"loss_percent", r.loss},
              {"latency_min_ms", optional(r.latencyMin)},
              {"latency_p95_ms", optional(r.latencyP95)},
              {"jitter_ms", optional(r.jitter)},
              {"probe_cloudflare", optional(r.probes[0])},
              {"probe_google", optional(r.probes[1])},
              {"probe_quad9", optional(r.probes[2])},
              {"dns_ok", r.dnsOk},
              {"dns_ms", optional(r.dnsMs)},
              {"http_ok", r.httpOk},
              {"http_ms", optional(r.httpMs)},
              {"signal_percent", optional(r.signal)},
              {"bw_up_bytes_per_s", r.bwUp},
              {"bw_down_bytes_per_s", r.bwDown},
              {"uploaded", r.uploaded}};
}

// The rows of an RFC 4180 text: fields quoted or not, CRLF after every row. Fails the test on
// anything else (a bare LF, a quote inside an unquoted field, a last row without its CRLF).
std::vector<std::vector<std::string>> parseCsv(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      for (++i;; ++i) {
        if (i >= text.size()) {
          ADD_FAILURE() << "unterminated quote";
          return rows;
        }
        if (text[i] == '"') {
          if (i + 1 < text.size() && text[i + 1] == '"') {
            field += '"';
            ++i;
            continue;
          }
          ++i;
          break;
        }
        field += text[i];
      }
    } else {
      while (i < text.size() && text[i] != ',' && text[i] != '\r') {
        EXPECT_NE(text[i], '"') << "quote in an unquoted field at " << i;
        EXPECT_NE(text[i], '\n') << "bare LF at " << i;
        field += text[i++];
      }
    }
    row.push_back(std::move(field));
    field.clear();
    if (i < text.size() && text[i] == ',') {
      ++i;
      continue;
    }
    if (text.compare(i, 2, "\r\n") != 0) {
      ADD_FAILURE() << "row not ended by CRLF at " << i;
      return rows;
    }
    i += 2;
    rows.push_back(std::move(row));
    row.clear();
  }
  return rows;
}

// A CSV export of records as the JSON export would give it: empty fields null, true and false
// flags, the time a text, the rest numbers.
Json csvRecords(const std::string& text) {
  const auto rows = parseCsv(text);
  Json records = Json::array();
  if (rows.empty()) {
    ADD_FAILURE() << "no header row";
    return records;
  }
  const std::vector<std::string>& names = rows[0];
  for (size_t r = 1; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r].size(), names.size()) << "row " << r;
    Json object = Json::object();
    for (size_t c = 0; c < names.size() && c < rows[r].size(); ++c) {
      const std::string& v = rows[r][c];
      if (v.empty()) {
        object[names[c]] = nullptr;
      } else if (v == "true" || v == "false") {
        object[names[c]] = v == "true";
      } else if (names[c] == "time") {
        object[names[c]] = v;
      } else {
        object[names[c]] = std::stod(v);
      }
    }
    records.push_back(std::move(object));
  }
  return records;
}

// The Control Center on a free port over a fresh data directory, in a zone east of UTC so local
// dates and UTC dates differ around midnight.
class ExportRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = Listener::bind("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    port_ = listener->port();
    control_ = startControlServer(std::move(*listener));
    openLog(logPath());
  }
  void TearDown() override {
    control_.reset();
    closeLog();
  }

  std::string logPath() const { return data_.path() + "/export.log"; }

  HttpReply call(const std::string& path, const std::string& method = "GET",
                 HttpHeaders headers = {{"Host", "127.0.0.1:8766"}}) {
    HttpCall c;
    c.method = method;
    c.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    c.headers = std::move(headers);
    c.timeout = std::chrono::seconds(20);
    auto reply = httpCall(c);
    EXPECT_TRUE(reply.ok()) << reply.message();
    return reply.ok() ? *reply : HttpReply{};
  }

  testing::ScopedEnv zone_{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"};
  testing::TestDataDir data_;
  int port_ = 0;
  std::unique_ptr<ControlServer> control_;
};

// Every span form against both formats: the records of the span come back, all of them, each
// field as stored.
TEST_F(ExportRoutesTest, EachSpanAndFormatGivesBackItsRecords) {
  const double now = std::floor(unixNow());
  // Two days of records every 60 s, with a fraction of a second; none within two minutes of an
  // edge asked for below, so the server's later clock cannot move one across.
  std::vector<HistoryRecord> records;
  for (int i = 0; i < 2 * 1440; ++i) {
    const double ts = now - 2 * 86400 + 30 + 60.0 * i + 0.125 * (i % 8);
    if (ts > now - 120) break;
    records.push_back(record(ts, i));
    ASSERT_TRUE(appendHistory(records.back()).ok());
  }
  const double t1 = now - 30 * 3600 + 1;
  const double t2 = now - 20 * 3600 + 1;
  const struct {
    std::string query;
    double from;
    double to;
  } spans[] = {
      {"range=1h", now - 3600, now},
      {"range=24h", now - 86400, now},
      {"range=30d", 0, now},
      {fmt::format("from={}&to={}", isoTime(t1), isoTime(t2)), std::floor(t1), std::floor(t2)},
  };
  for (const auto& span : spans) {
    Json want = Json::array();
    for (const HistoryRecord& r : records) {
      if (r.ts >= span.from && r.ts < span.to) want.push_back(expected(r));
    }
    ASSERT_GT(want.size(), 50u) << span.query;
    for (const std::string format : {"csv", "json"}) {
      SCOPED_TRACE(span.query + " " + format);
      const HttpReply reply = call("/api/history/export?" + span.query + "&format=" + format);
      ASSERT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
      if (format == "csv") {
        EXPECT_EQ(headerValue(reply.headers, "Content-Type"),
                  "text/csv; charset=utf-8; header=present");
        EXPECT_THAT(reply.body, StartsWith(kCsvHeader));
        EXPECT_EQ(csvRecords(reply.body), want);
      } else {
        EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "application/json; charset=utf-8");
        const auto parsed = parseJSON(reply.body);
        ASSERT_TRUE(parsed.ok()) << parsed.message();
        EXPECT_EQ(*parsed, want);
      }
    }
  }
}

// A long export goes out in chunks as it is read; a short one whole, with its length.
TEST_F(ExportRoutesTest, ALongExportIsStreamedAndAShortOneSentWhole) {
  const double now = std::floor(unixNow());
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(appendHistory(record(now - 86000 + 10.0 * i, i)).ok());
  }
  const HttpReply day = call("/api/history/export?range=24h&format=csv");
  ASSERT_EQ(day.status, 200);
  EXPECT_EQ(headerValue(day.headers, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(headerValue(day.headers, "Content-Length"), "");
  EXPECT_EQ(csvRecords(day.body).size(), 2000u);
  const HttpReply hour = call("/api/history/export?range=1h&format=json");
  ASSERT_EQ(hour.status, 200);
  EXPECT_EQ(headerValue(hour.headers, "Transfer-Encoding"), "");
  EXPECT_EQ(headerValue(hour.headers, "Content-Length"), std::to_string(hour.body.size()));
}

TEST_F(ExportRoutesTest, AnEmptySpanIsAHeaderOrAnEmptyArray) {
  // A record outside the span asked for, and a span before the history began.
  ASSERT_TRUE(appendHistory(record(unixNow() - 7200, 1)).ok());
  const struct {
    std::string query;
    std::string body;
  } cases[] = {
      {"range=1h&format=csv", kCsvHeader},
      {"range=1h&format=json", "[]\n"},
      {"from=2026-01-01&to=2026-01-02&format=csv&what=outages",
       "kind,start,end,duration_s,cause,loss_percent\r\n"},
      {"from=2026-01-01&to=2026-01-02&format=json&what=outages", "[]\n"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = call("/api/history/export?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.body) << c.query;
  }
}

// The file is named by the local dates of the span's first and last second.
TEST_F(ExportRoutesTest, TheFileNameHoldsTheLocalDatesOfTheSpan) {
  const struct {
    std::string query;
    std::string name;
  } cases[] = {
      {"from=2026-11-17&to=2026-12-17&format=csv", "quillon-history-2026-11-17_2026-12-17.csv"},
      {"from=2026-11-17&to=2026-11-17&format=json", "quillon-history-2026-11-17_2026-11-17.json"},
      // 23:30 UTC is half past midnight in the zone.
      {"from=2026-11-16T23:30:00Z&to=2026-11-17T10:00:00Z&format=csv&what=outages",
       "quillon-outages-2026-11-17_2026-11-17.csv"},
      {"from=2026-06-30T21:00:00Z&to=2026-07-01T22:00:01Z&format=json&what=outages",
       "quillon-outages-2026-06-30_2026-07-02.json"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = call("/api/history/export?" + c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(headerValue(reply.headers, "Content-Disposition"),
              "attachment; filename=\"" + c.name + "\"")
        << c.query;
  }
}

// The outages and periods, one row each, oldest first, as /api/outages finds them; a cause with a
// comma, quotes and a line break is quoted in the CSV and comes back whole from both formats.
TEST_F(ExportRoutesTest, OutagesAndPeriodsWithAQuotedCause) {
  const double now = std::floor(unixNow());
  // Records every 10 s for two hours, offline from -100 to -90 minutes, before the line watch.
  for (double ago = 7195; ago >= 5; ago -= 10) {
    HistoryRecord r = record(now - ago, 1);
    r.online = !(ago <= 6000 && ago > 5400);
    ASSERT_TRUE(appendHistory(r).ok());
  }
  const std::string cause = "gateway \"192.168.1.1\", then\r\nnothing";
  const LineEvent events[] = {
      {LineEventKind::kAsleep, now - 4000, now - 3700, "", {}},
      {LineEventKind::kOutage, now - 2400, now - 2355, cause, {}},
      {LineEventKind::kDegraded, now - 1800, now - 1680, "", 7.5},
      {LineEventKind::kOutage, now - 60, std::nullopt, std::string(kCauseInternetUnreachable), {}},
  };
  for (const LineEvent& e : events) ASSERT_TRUE(recordLineEvent(e).ok());

  const HttpReply csv = call("/api/history/export?range=24h&what=outages&format=csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_THAT(csv.body,
              HasSubstr(fmt::format("outage,{},{},45,\"gateway \"\"192.168.1.1\"\", then\r\n"
                                    "nothing\",\r\n",
                                    isoTime(now - 2400), isoTime(now - 2355))));
  const auto rows = parseCsv(csv.body);
  ASSERT_EQ(rows.size(), 6u) << csv.body;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"kind", "start", "end", "duration_s", "cause",
                                               "loss_percent"}));
  // The outage found from the records: offline from its first record to the one that ended it.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"outage", isoTime(now - 5995), isoTime(now - 5395),
                                               "600", "", ""}));
  EXPECT_EQ(rows[2], (std::vector<std::string>{"asleep", isoTime(now - 4000), isoTime(now - 3700),
                                               "300", "", ""}));
  EXPECT_EQ(rows[3][4], cause);
  EXPECT_EQ(rows[4], (std::vector<std::string>{"degraded", isoTime(now - 1800), isoTime(now - 1680),
                                               "120", "", "7.5"}));
  EXPECT_EQ(rows[5][0], "outage");
  EXPECT_EQ(rows[5][2], "");  // ongoing
  EXPECT_EQ(rows[5][4], "internet unreachable");

  const HttpReply json = call("/api/history/export?range=24h&what=outages&format=json");
  ASSERT_EQ(json.status, 200) << json.body;
  const auto parsed = parseJSON(json.body);
  ASSERT_TRUE(parsed.ok()) << json.body;
  ASSERT_EQ(parsed->size(), 5u);
  EXPECT_EQ((*parsed)[2], Json({{"kind", "outage"},
                                {"start", isoTime(now - 2400)},
                                {"end", isoTime(now - 2355)},
                                {"duration_s", 45.0},
                                {"cause", cause},
                                {"loss_percent", nullptr}}));
  EXPECT_TRUE((*parsed)[4]["end"].is_null());
  EXPECT_EQ((*parsed)[3]["loss_percent"], 7.5);
}

// Refusals name what is wrong, send no file, and follow /api/history's host and origin rules.
TEST_F(ExportRoutesTest, RefusesBadRequestsOtherMethodsHostsAndSites) {
  const HttpHeaders host = {{"Host", "127.0.0.1:8766"}};
  const struct {
    std::string query;
    std::string method;
    HttpHeaders headers;
    int status;
    std::string body;
  } cases[] = {
      {"format=csv", "GET", host, 400, "range must be one of 1h, 24h, 7d, 30d\n"},
      {"range=2d&format=csv", "GET", host, 400, "range must be one of 1h, 24h, 7d, 30d\n"},
      {"range=1h&from=2026-01-01&to=2026-01-02&format=csv", "GET", host, 400,
       "give either range or from and to\n"},
      {"from=2026-01-01&format=json", "GET", host, 400, "from and to go together\n"},
      {"from=2026-01-01&to=2026-13-01&format=json", "GET", host, 400,
       "to must be a date (YYYY-MM-DD) or a UTC time (YYYY-MM-DDTHH:MM:SSZ)\n"},
      {"from=2026-01-02&to=2026-01-01&format=json", "GET", host, 400, "from must be before to\n"},
      {"range=1h", "GET", host, 400, "format must be csv or json\n"},
      {"range=1h&format=CSV", "GET", host, 400, "format must be csv or json\n"},
      {"range=1h&format=xml", "GET", host, 400, "format must be csv or json\n"},
      {"range=1h&format=csv&what=speed", "GET", host, 400, "what must be records or outages\n"},
      {"range=1h&format=csv", "POST", host, 405, "method\n"},
      {"range=1h&format=csv", "HEAD", host, 405, ""},
      {"range=1h&format=csv", "GET", {{"Host", "evil.example:8766"}}, 403, "host denied\n"},
      {"range=1h&format=csv",
       "GET",
       {{"Host", "127.0.0.1:8766"}, {"Sec-Fetch-Site", "cross-site"}},
       403,
       "origin denied\n"},
      {"range=1h&format=csv",
       "GET",
       {{"Host", "127.0.0.1:8766"}, {"Sec-Fetch-Site", "same-site"}},
       403,
       "origin denied\n"},
      // Typed in, or a link on the Control Center's own page.
      {"range=1h&format=csv",
       "GET",
       {{"Host", "localhost:8766"}, {"Sec-Fetch-Site", "none"}},
       200,
       kCsvHeader},
      {"range=1h&format=csv",
       "GET",
       {{"Host", "127.0.0.1:8766"}, {"Sec-Fetch-Site", "same-origin"}},
       200,
       kCsvHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    const HttpReply reply = call("/api/history/export?" + c.query, c.method, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    if (c.status != 200) {
      EXPECT_EQ(headerValue(reply.headers, "Content-Disposition"), "");
      if (c.status != 403) {
        EXPECT_EQ(headerValue(reply.headers, "Cache-Control"), "no-store");
      }
    }
  }
}

// A history that cannot be read: a 500 with the cause, no file, one log line.
TEST_F(ExportRoutesTest, AnUnreadableHistoryIsAnErrorNotAnEmptyFile) {
  const std::string path = historyDatabasePath(historyDir());
  ASSERT_TRUE(ensureHistoryDir(historyDir()).ok());
  testing::writeFile(path, std::string(8192, 'x'));
  const HttpReply reply = call("/api/history/export?range=24h&format=csv");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "history " + path + ": file is not a database\n");
  EXPECT_EQ(headerValue(reply.headers, "Content-Disposition"), "");
  EXPECT_EQ(headerValue(reply.headers, "Content-Type"), "text/plain; charset=utf-8");
  closeLog();
  const std::string log = testing::readFile(logPath());
  EXPECT_THAT(log, HasSubstr(" history export: history " + path + ": file is not a database\n"));
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// A scan that fails after the first chunk went out aborts the stream (the client sees a broken
// download); one that fails before gives a 500. Either is logged once.
TEST_F(ExportRoutesTest, AScanFailureAbortsTheStreamOrAnswers500) {
  const struct {
    int records;  // visited before the failure
    bool aborted;
  } cases[] = {{3, false}, {2000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.records);
    testing::FakeResponse response;
    response.setHeader("Content-Disposition", "attachment; filename=\"x.csv\"");
    streamRecords(response, ExportFormat::kCsv, [&](const auto& visit) {
      for (int i = 0; i < c.records; ++i) visit(record(1765972800 + 10.0 * i, i));
      return Status::error("history /h/history.db: disk I/O error");
    });
    EXPECT_EQ(response.aborted, c.aborted);
    EXPECT_EQ(response.sends, 1);
    if (c.aborted) {
      EXPECT_EQ(response.status(), 200);
      EXPECT_THAT(response.body(), StartsWith(kCsvHeader));
      // Whole rows only, fewer than were visited: the last piece never went out.
      EXPECT_GE(response.body().size(), kExportChunkBytes);
      EXPECT_LT(csvRecords(response.body()).size(), 2000u);
    } else {
      EXPECT_EQ(response.status(), 500);
      EXPECT_EQ(response.body(), "history /h/history.db: disk I/O error\n");
      EXPECT_FALSE(response.hasHeader("Content-Disposition"));
    }
  }
  closeLog();
  const std::string log = testing::readFile(logPath());
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_THAT(log, HasSubstr(" history export: history /h/history.db: disk I/O error\n"));
}

// /history links the three downloads; its script points them at the range shown.
TEST_F(ExportRoutesTest, TheHistoryPageLinksTheDownloads) {
  const HttpReply page = call("/history");
  ASSERT_EQ(page.status, 200);
  for (const std::string link :
       {"<a class=\"btn\" data-export=\"format=csv\" "
        "href=\"/api/history/export?range=24h&amp;format=csv\">Download CSV</a>",
        "<a class=\"btn\" data-export=\"format=json\" "
        "href=\"/api/history/export?range=24h&amp;format=json\">Download JSON</a>",
        "<a class=\"btn\" data-export=\"what=outages&amp;format=csv\" "
        "href=\"/api/history/export?range=24h&amp;what=outages&amp;format=csv\">Outages CSV</a>"}) {
    EXPECT_THAT(page.body, HasSubstr(link));
  }
  EXPECT_THAT(page.body,
              HasSubstr("link.href = `/api/history/export?range=${encodeURIComponent(name)}&${"
                        "link.dataset.export}`;"));
}

}  // namespace
}  // namespace quillon
