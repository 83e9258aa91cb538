#include "history/speed_results.h"

#include "history/store.h"
#include "platform/file.h"
#include "platform/mutex.h"
#include "platform/no_destructor.h"
#include "platform/text.h"
#include "process/paths.h"

namespace quillon {
namespace {

constexpr char kSpeedFile[] = "speed.jsonl";

// Serialises appends: each reads the file and replaces it whole.
Mutex& appendLock() {
  static NoDestructor<Mutex> lock;
  return *lock;
}

}  // namespace

std::vector<Json> readSpeedResults(const std::string& dir) {
  std::vector<Json> results;
  const Result<std::string> text = readFile(joinPath(dir, kSpeedFile), Links::kRefused);
  if (!text.ok()) return results;
  for (std::string_view line : splitAt(*text, '\n')) {
    Result<Json> parsed = parseJSON(line);
    if (parsed.ok() && parsed->is_object()) results.push_back(std::move(*parsed));
  }
  if (results.size() > kSpeedResultsKept) {
    results.erase(results.begin(), results.end() - kSpeedResultsKept);
  }
  return results;
}

Status appendSpeedResult(const std::string& dir, const Json& result) {
  const std::optional<double> ts = numberAt(result, "ts");
  if (!ts) return {};
  MutexLock lock(appendLock());
  std::vector<Json> kept = readSpeedResults(dir);
  for (const Json& old : kept) {
    if (numberAt(old, "ts") == ts) return {};
  }
  kept.push_back(result);
  if (kept.size() > kSpeedResultsKept) kept.erase(kept.begin());
  std::string text;
  for (const Json& r : kept) text += encodeJSON(r) + "\n";
  if (Status s = ensureHistoryDir(dir); !s.ok()) return s;
  if (Status s = replaceFile(joinPath(dir, kSpeedFile), text, kHistoryFileMode); !s.ok()) {
    return Status::error("history " + s.message());
  }
  return {};
}

}  // namespace quillon
