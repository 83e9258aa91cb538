#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace quillon::testing {
namespace {

constexpr std::chrono::seconds kStartWait{10};
constexpr uint64_t kServeWaitMicroseconds = 20'000;
constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "test session bus: %s\n", what.c_str());
  std::abort();
}

// A session bus anyone of this user may use and own names on; no service directories.
std::string busConfig(const std::string& socket) {
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:path=" +
         socket +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// The first line `fd` gives within the deadline, without its line break.
std::string readLine(int fd, const std::string& errorsPath) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      die("dbus-daemon printed no address: " + readFile(errorsPath));
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) die("dbus-daemon ended before printing its address: " + readFile(errorsPath));
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

int onMessage(sd_bus_message* m, void* userdata, sd_bus_error*) {
  if (!sd_bus_message_is_method_call(m, kService, "Notify")) return 0;
  auto* service = static_cast<RecordingNotificationService*>(userdata);
  NotifyCall call;
  const char* app = nullptr;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(m, "susss", &app, &call.replacesId, &icon, &summary, &body);
  if (r < 0) return r;
  call.appName = app;
  call.appIcon = icon;
  call.summary = summary;
  call.body = body;
  if ((r = sd_bus_message_skip(m, "as")) < 0) return r;
  if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    if (std::strcmp(key, "desktop-entry") == 0) {
      const char* entry = nullptr;
      if ((r = sd_bus_message_read(m, "v", "s", &entry)) < 0) return r;
      call.desktopEntry = entry;
    } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
      return r;
    }
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  if ((r = sd_bus_message_read(m, "i", &call.expireTimeout)) < 0) return r;
  call.id = call.replacesId != 0 ? call.replacesId : service->nextId();
  const uint32_t id = call.id;
  // Recorded before the reply leaves, so a caller that has its answer finds its call here.
  service->record(std::move(call));
  return sd_bus_reply_method_return(m, "u", id);
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  const std::string configPath = dir_.path + "/session.conf";
  writeFile(configPath, busConfig(dir_.path + "/bus"));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Its complaints (it cannot raise its fd limit in a user namespace) are read only on failure.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorsPath_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string configArg = "--config-file=" + configPath;
  std::vector<std::string> args = {"dbus-daemon", configArg, "--nofork", "--nopidfile",
                                   "--print-address"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) die(std::string("start dbus-daemon: ") + std::strerror(spawned));
  address_ = readLine(out[0], errorsPath_);
  ::close(out[0]);
}

PrivateSessionBus::~PrivateSessionBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

RecordingNotificationService::RecordingNotificationService(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object(bus, nullptr, kObjectPath, onMessage, this);
  if (r >= 0) r = sd_bus_request_name(bus, kService, 0);
  if (r < 0) die(std::string("notification service: ") + std::strerror(-r));
  bus_ = bus;
  serving_ = std::thread([this] { serve(); });
}

RecordingNotificationService::~RecordingNotificationService() {
  stop_ = true;
  serving_.join();
  sd_bus_flush_close_unref(static_cast<sd_bus*>(bus_));
}

std::vector<NotifyCall> RecordingNotificationService::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void RecordingNotificationService::record(NotifyCall call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingNotificationService::serve() {
  auto* bus = static_cast<sd_bus*>(bus_);
  while (!stop_) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return;
    if (r == 0) sd_bus_wait(bus, kServeWaitMicroseconds);
  }
}

}  // namespace quillon::testing
