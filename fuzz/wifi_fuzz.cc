// The Wi-Fi reader on any `nmcli -t` output: a record of the known keys only; connected exactly
// when some line is an active one with six fields, whose fields it then holds as printed; a
// signal only as a whole number, with its dBm estimate; and the record always encodes as JSON.
#include <string>
#include <vector>

#include "check.h"
#include "measure/probes.h"
#include "platform/decimal.h"
#include "platform/json.h"

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  while (true) {
    const size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::string_view output = fuzz::asText(data, size);
  const Json record = parseWifi(output);

  FUZZ_CHECK(record.is_object());
  for (const auto& [key, value] : record.items()) {
    FUZZ_CHECK(key == "connected" || key == "interface" || key == "ssid" || key == "signal" ||
               key == "signal_dbm" || key == "rx_rate" || key == "channel");
  }
  FUZZ_CHECK(record.contains("signal") == record.contains("signal_dbm"));

  // The first active line decides.
  std::string_view active;
  bool found = false;
  for (std::string_view line : split(output, '\n')) {
    if (line.starts_with("yes:")) {
      active = line;
      found = true;
      break;
    }
  }
  const std::vector<std::string_view> fields = split(active, ':');
  if (!found || fields.size() < 6) {
    FUZZ_CHECK(record == Json({{"connected", false}, {"interface", "unknown"}}));
  } else {
    FUZZ_CHECK(record["connected"] == true);
    FUZZ_CHECK(record["ssid"] == std::string(fields[1]));
    FUZZ_CHECK(record["rx_rate"] == std::string(fields[3]));
    FUZZ_CHECK(record["channel"] == std::string(fields[4]));
    FUZZ_CHECK(record["interface"] == std::string(fields[5]));
    const std::optional<int64_t> signal = parseDecimalInt(fields[2]);
    FUZZ_CHECK(record.contains("signal") == signal.has_value());
    if (signal) {
      FUZZ_CHECK(record["signal"] == *signal);
      FUZZ_CHECK(record["signal_dbm"] == static_cast<double>(*signal) * 0.5 - 100);
    }
  }

  // The record goes into telemetry whatever bytes the tool printed.
  FUZZ_CHECK(parseJSON(encodeJSON(record)).ok());
  return 0;
}
