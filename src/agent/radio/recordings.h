// The recordings store: the browser uploads each recording whole into the recordings directory,
// in a folder and under a name it proposes and we clean; the stored files are the whole store.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http_server.h"

namespace quillon {

inline constexpr uint64_t kMaxRecordingBytes = uint64_t{1} << 31;  // 2 GiB
// The upload route's body limit: one byte past the largest recording, so an oversized body shows.
inline constexpr uint64_t kRecordBodyLimit = kMaxRecordingBytes + 1;
inline constexpr size_t kMaxListedRecords = 200;

// Registered for POST only. ?dir=&name= with the recording as body: 200 {"ok", "path",
// "public_path", "relative_path", "size"}; 400 "incomplete_upload" when the body breaks off or
// passes 2 GiB; 500 "save_failed" with the system's text when the folder, the temporary file or
// the rename fails.
void recordHandler(HttpRequest& request, HttpResponse& response);

// Any method: 200 {"count", "public_recordings", "records", "recordings_dir"} with the 200 newest
// files of the recordings tree (symbolic links listed, not followed); empty when unreadable.
void recordsHandler(HttpRequest& request, HttpResponse& response);

// Removes from `root` and the folders directly below it the temporary files of uploads that never
// finished (a killed process, a dropped connection), and nothing else; symbolic links are not
// followed. Only the one running instance may call it: another one's uploads would be running.
// Returns how many files it removed; unreadable folders are skipped.
size_t removeLeftoverUploads(const std::string& root);

// `proposal` trimmed and reduced to ASCII letters, digits, space, "_", "." and "-", trimmed again
// and cut to 120 characters; `fallback` when nothing is left. Never empty for a non-empty fallback.
std::string safeSlot(std::string_view proposal, std::string_view fallback);

// Where an upload proposed as `dir` and `name` is stored: each one path component below the
// recordings directory, the folder never "..", the name ending in an accepted extension.
struct RecordingSlot {
  std::string folder;  // "." is the recordings directory itself
  std::string name;
};
RecordingSlot recordingSlot(std::string_view dir, std::string_view name);

}  // namespace quillon
