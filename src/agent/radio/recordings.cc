#include "radio/recordings.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>
#include <vector>

#include "bridge/origin.h"
#include "platform/json.h"
#include "platform/posix.h"
#include "platform/random.h"
#include "platform/reply.h"
#include "platform/text.h"
#include "process/paths.h"

namespace quillon {

namespace {

constexpr char kDefaultFolder[] = "recordings";
constexpr char kDefaultName[] = "rec.webm";
constexpr size_t kMaxSlotChars = 120;
constexpr size_t kCopyBufferBytes = 256 * 1024;
// Written bytes are handed to the disk in runs of this size while the upload goes on, so the
// flush before the rename finds little left to write.
constexpr uint64_t kWritebackBytes = 8 * 1024 * 1024;
constexpr size_t kPartSuffixBytes = 6;
constexpr char kPartExtension[] = ".part";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0666;
bool hasRecordingExtension(std::string_view proposal) {
  const std::string name = asciiLower(proposal);
  for (std::string_view ext : {".webm", ".opus", ".ogg", ".mp4", ".m4a"}) {
    if (name.size() >= ext.size() && name.compare(name.size() - ext.size(), ext.size(), ext) == 0) {
      return true;
    }
  }
  return false;
}

// Whether `name` is an upload's temporary file: a recording's name, "." and the upload's own
// 2 * kPartSuffixBytes lower-case hexadecimal digits, then ".part".
bool isUploadPart(std::string_view name) {
  if (!name.ends_with(kPartExtension)) return false;
  name.remove_suffix(std::string_view(kPartExtension).size());
  const size_t digits = 2 * kPartSuffixBytes;
  if (name.size() < digits + 1) return false;
  const std::string_view suffix = name.substr(name.size() - digits);
  if (!std::all_of(suffix.begin(), suffix.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)) ||
                                       (c >= 'a' && c <= 'f'); })) {
    return false;
  }
  name.remove_suffix(digits);
  if (!name.ends_with('.')) return false;
  name.remove_suffix(1);
  return hasRecordingExtension(name);
}

// Removes the upload parts among the regular files of the open directory `dirFd`; with `depth`
// above 0 also in its subdirectories, that many levels down. Symbolic links are never followed.
// Closes dirFd.
size_t removeUploadParts(int dirFd, int depth) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return 0;
  }
  size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && isUploadPart(name)) {
      if (unlinkat(dirfd(dir), entry->d_name, 0) == 0) ++removed;
    } else if (S_ISDIR(st.st_mode) && depth > 0) {
      const int sub =
          openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removed += removeUploadParts(sub, depth - 1);
    }
  }
  closedir(dir);
  return removed;
}

// Copies the body into fd, at most `limit` bytes, in whole buffers: the body arrives in small
// pieces, and one write per piece would cost more than the copy. false when the body or a write
// breaks off.
bool copyBody(HttpRequest& request, int fd, uint64_t limit, uint64_t& written) {
  std::unique_ptr<char[]> buffer(new char[kCopyBufferBytes]);
  uint64_t handedToDisk = 0;
  bool ended = false;
  while (!ended && written < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(kCopyBufferBytes, limit - written));
    size_t filled = 0;
    while (filled < want) {
      Result<size_t> n = request.readBody(buffer.get() + filled, want - filled);
      if (!n.ok()) return false;
      if (*n == 0) {
        ended = true;
        break;
      }
      filled += *n;
    }
    if (!writeAll(fd, std::string_view(buffer.get(), filled))) return false;
    written += filled;
    if (written - handedToDisk >= kWritebackBytes) {
      // Starts the writing only; the fsync after the copy still waits for all of it.
      (void)sync_file_range(fd, static_cast<off64_t>(handedToDisk),
                            static_cast<off64_t>(written - handedToDisk), SYNC_FILE_RANGE_WRITE);
      handedToDisk = written;
    }
  }
  return true;
}

struct Record {
  std::string name;
  std::string path;
  std::string relativePath;
  int64_t size = 0;
  int64_t ts = 0;
};

// Appends a record for every non-directory below the open directory `fd` (which it closes);
// unreadable entries and directories are skipped.
void walk(int fd, const std::string& path, const std::string& relative, std::vector<Record>& out) {
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string childPath = path + "/" + name;
    std::string childRelative = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = openat(dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, childPath, childRelative, out);
      continue;
    }
    out.push_back(Record{name, childPath, childRelative, static_cast<int64_t>(st.st_size),
                         static_cast<int64_t>(st.st_mtim.tv_sec)});
  }
  closedir(dir);
}

}  // namespace

std::string safeSlot(std::string_view proposal, std::string_view fallback) {
  std::string start = trimSpace(proposal);
  if (start.empty()) start = fallback;
  std::string kept;
  for (char c : start) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) && u < 0x80)
      kept.push_back(c);
    else if (c == ' ' || c == '_' || c == '.' || c == '-')
      kept.push_back(c);
  }
  std::string cleaned = trimSpace(kept);
  if (cleaned.empty()) return std::string(fallback);
  if (cleaned.size() > kMaxSlotChars) cleaned.resize(kMaxSlotChars);
  return cleaned;
}

RecordingSlot recordingSlot(std::string_view dir, std::string_view name) {
  RecordingSlot slot{safeSlot(dir, kDefaultFolder), safeSlot(name, kDefaultName)};
  // Every upload stays inside the recordings directory.
  if (slot.folder == "..") slot.folder = kDefaultFolder;
  if (!hasRecordingExtension(slot.name)) slot.name += ".webm";
  return slot;
}

void recordHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  auto [folder, name] = recordingSlot(request.query("dir"), request.query("name"));

  auto saveFailed = [&response](const std::string& message) {
    writeJSON(response, 500, Json{{"error", "save_failed"}, {"message", message}});
  };
  std::string folderPath = joinPath(recordingsDir(), folder);
  if (Status made = makeDirs(folderPath, kFolderMode); !made.ok()) {
    saveFailed(made.message());
    return;
  }
  std::string finalPath = joinPath(folderPath, name);
  // A name of its own per upload, so two uploads to one name never write into one file.
  std::string partPath = finalPath + "." + randomToken(kPartSuffixBytes) + kPartExtension;
  int fd = open(partPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    const int err = errno;
    saveFailed(systemError("open " + partPath, err).message());
    return;
  }

  uint64_t written = 0;
  bool copied = copyBody(request, fd, kRecordBodyLimit, written);
  // Flushed before the rename, so a stored file is whole on disk.
  bool flushed = fsync(fd) == 0;
  bool closed = close(fd) == 0;
  if (!copied || !flushed || !closed || written > kMaxRecordingBytes) {
    unlink(partPath.c_str());
    writeJSON(response, 400, Json{{"error", "incomplete_upload"}});
    return;
  }
  if (rename(partPath.c_str(), finalPath.c_str()) != 0) {
    const int err = errno;
    std::string message = systemError("rename " + finalPath, err).message();
    unlink(partPath.c_str());
    saveFailed(message);
    return;
  }
  writeJSON(response, 200,
            Json{{"ok", true},
                 {"path", finalPath},
                 {"relative_path", folder == "." ? name : folder + "/" + name},
                 {"public_path", publicRecordingsLabel()},
                 {"size", static_cast<int64_t>(written)}});
}

size_t removeLeftoverUploads(const std::string& root) {
  // Uploads write directly in the root (folder ".") or in one folder below it.
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : removeUploadParts(fd, 1);
}

void recordsHandler(HttpRequest& request, HttpResponse& response) {
  if (!cors(response, request)) return;
  const std::string& root = recordingsDir();
  std::vector<Record> records;
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, root, "", records);

  size_t kept = std::min(records.size(), kMaxListedRecords);
  std::partial_sort(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(kept),
                    records.end(), [](const Record& a, const Record& b) { return a.ts > b.ts; });
  Json list = Json::array();
  for (size_t i = 0; i < kept; ++i) {
    const Record& r = records[i];
    list.push_back(Json{{"name", r.name},
                        {"path", r.path},
                        {"relative_path", r.relativePath},
                        {"size", r.size},
                        {"ts", r.ts}});
  }
  writeJSON(response, 200,
            Json{{"count", kept},
                 {"records", std::move(list)},
                 {"recordings_dir", root},
                 {"public_recordings", publicRecordingsLabel()}});
}

}  // namespace quillon
