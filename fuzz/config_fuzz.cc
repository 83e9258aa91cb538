// The configuration loader on any file content: whatever the file holds, the record that comes
// out satisfies the corrections (a cloud URL without trailing "/", an installation identity of 32
// or more characters, telemetry every 5 s or more, job polls every 1 s or more, test targets set),
// and the text it is saved as loads back to the same record and saves to the same text.
#include <string>

#include "check.h"
#include "process/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const Config c = configFromText(fuzz::asText(data, size));
  FUZZ_CHECK(!c.CloudURL.empty() && c.CloudURL.back() != '/');
  FUZZ_CHECK(c.InstallationID.size() >= 32);
  FUZZ_CHECK(c.TelemetryIntervalSeconds >= 5);
  FUZZ_CHECK(c.JobPollSeconds >= 1);
  FUZZ_CHECK(!c.HTTPTestURL.empty() && !c.DNSTestHost.empty());

  const std::string saved = configText(c);
  const Config again = configFromText(saved);
  FUZZ_CHECK(again.CloudURL == c.CloudURL);
  FUZZ_CHECK(again.DeviceToken == c.DeviceToken);
  FUZZ_CHECK(again.InstallationID == c.InstallationID);
  FUZZ_CHECK(again.AccountEmail == c.AccountEmail);
  FUZZ_CHECK(again.DeviceName == c.DeviceName);
  FUZZ_CHECK(again.TelemetryIntervalSeconds == c.TelemetryIntervalSeconds);
  FUZZ_CHECK(again.JobPollSeconds == c.JobPollSeconds);
  FUZZ_CHECK(again.HTTPTestURL == c.HTTPTestURL);
  FUZZ_CHECK(again.DNSTestHost == c.DNSTestHost);
  FUZZ_CHECK(again.AutoWorldmapMinutes == c.AutoWorldmapMinutes);
  FUZZ_CHECK(again.EchoIntervalMs == c.EchoIntervalMs);
  FUZZ_CHECK(again.CheckUpdates == c.CheckUpdates);
  FUZZ_CHECK(again.KeepHistoryUnpaired == c.KeepHistoryUnpaired);
  FUZZ_CHECK(again.NotifyOutages == c.NotifyOutages);
  FUZZ_CHECK(again.NotifyDegraded == c.NotifyDegraded);
  FUZZ_CHECK(configText(again) == saved);
  return 0;
}
