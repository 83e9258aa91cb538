// A private D-Bus session bus for tests, and a notification service of the tests' own on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace quillon::testing {

// A dbus-daemon of its own, listening on a socket in a temporary directory, stopped at the end of
// its scope. Its configuration names no activatable services, so a name nobody owns stays
// unowned whatever the machine has installed. Aborts the test program when it cannot start.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  // The address the daemon printed, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The directory that holds the socket as "bus", for XDG_RUNTIME_DIR.
  const std::string& runtimeDir() const { return dir_.path; }

 private:
  TempDir dir_;
  std::string errorsPath_ = dir_.path + "/daemon.err";
  pid_t pid_ = -1;
  std::string address_;
};

// One Notify call as the service received it.
struct NotifyCall {
  std::string appName;
  uint32_t replacesId = 0;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::string desktopEntry;  // the "desktop-entry" hint; empty when absent
  int32_t expireTimeout = 0;
  uint32_t id = 0;  // the id the service answered with
};

// Owns org.freedesktop.Notifications on the bus at `address` and records every Notify call,
// answering with a new id for replaces_id 0 and with replaces_id otherwise, as servers do. Serves
// on a thread of its own until the end of its scope. Aborts the test program when it cannot own
// the name.
class RecordingNotificationService {
 public:
  explicit RecordingNotificationService(const std::string& address);
  ~RecordingNotificationService();
  RecordingNotificationService(const RecordingNotificationService&) = delete;
  RecordingNotificationService& operator=(const RecordingNotificationService&) = delete;

  // The calls so far, in order.
  std::vector<NotifyCall> calls();

  // For the bus callback only.
  void record(NotifyCall call);
  uint32_t nextId() { return ++lastId_; }

 private:
  void serve();

  void* bus_ = nullptr;  // sd_bus*, used by the serving thread once started
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> lastId_{0};
  std::mutex mutex_;
  std::vector<NotifyCall> calls_;  // guarded by mutex_
  std::thread serving_;
};

}  // namespace quillon::testing
