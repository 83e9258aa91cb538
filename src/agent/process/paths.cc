#include "process/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/no_destructor.h"
#include "platform/posix.h"
#include "platform/text.h"
#include "process/identity.h"
#include "process/log.h"

namespace quillon {
namespace {

constexpr mode_t kDataDirMode = 0700;
constexpr mode_t kRecordingsDirMode = 0755;

struct Paths {
  std::string dataDir;
  std::string configPath;
  std::string logPath;
  std::string recordingsDir;
  std::string publicRecordingsLabel;
};

Paths& paths() {
  // Never destroyed: background tasks may still read the paths while the process exits.
  static NoDestructor<Paths> instance;
  return *instance;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// The user's configuration directory: an absolute $XDG_CONFIG_HOME, else $HOME/.config, else the
// relative ".config".
std::string userConfigDir() {
  const std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg.front() == '/') return xdg;
  return joinPath(env("HOME"), ".config");
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string joinPath(std::string_view base, std::string_view name) {
  std::string joined = std::filesystem::path(base).append(name).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Status makeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return systemError("mkdir " + path, ENOTDIR);
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty() && parent != path) {
    if (Status s = makeDirs(parent, mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Another process may have made it in the meantime.
    if (err == EEXIST && isDirectory(path)) return Status();
    return systemError("mkdir " + path, err);
  }
  return Status();
}

Status initPaths() {
  Paths& p = paths();
  const std::string appData = env("QUILLON_APP_DATA");
  p.dataDir =
      !appData.empty() ? joinPath(appData, "Quillon") : joinPath(userConfigDir(), "tarsel-quillon");
  if (Status s = makeDirs(p.dataDir, kDataDirMode); !s.ok()) return s;
  p.configPath = joinPath(p.dataDir, "agent_config.json");
  p.logPath = joinPath(p.dataDir, "agent.log");

  if (platformKind() == "android") {
    const std::string external = env("QUILLON_EXTERNAL_DATA");
    p.recordingsDir = !external.empty() ? joinPath(joinPath(external, "Quillon"), "recordings")
                                        : joinPath(p.dataDir, "recordings");
  } else {
    p.recordingsDir = joinPath(joinPath(env("HOME"), "Quillon"), "recordings");
  }
  p.publicRecordingsLabel = trimSpace(env("QUILLON_PUBLIC_RECORDINGS_LABEL"));
  if (Status s = makeDirs(p.recordingsDir, kRecordingsDirMode); !s.ok()) return s;

  openLog(p.logPath);
  return Status();
}

const std::string& dataDir() { return paths().dataDir; }
const std::string& configPath() { return paths().configPath; }
const std::string& logPath() { return paths().logPath; }
const std::string& recordingsDir() { return paths().recordingsDir; }
const std::string& publicRecordingsLabel() { return paths().publicRecordingsLabel; }

}  // namespace quillon
