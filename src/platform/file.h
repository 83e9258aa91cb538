// Whole files: read at once, replaced atomically, and private files opened with their mode
// corrected.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.h"

namespace quillon {

// Whether a symbolic link in the last part of a path is followed.
enum class Links { kFollowed, kRefused };

// The whole content of the file at `path`. Error: "read <path>: <cause>" (also when it cannot be
// opened; a refused link: "Too many levels of symbolic links").
Result<std::string> readFile(const std::string& path, Links links = Links::kFollowed);

// How replaceFile treats the disk.
enum class Durability {
  kCached,   // left to the page cache: a crash may lose the new content, never mix it
  kFlushed,  // the new content and the rename are on disk before it returns
};

// Replaces the file at `path` with `text`, mode `mode`: writes a ".tmp" sibling (created or
// truncated, never through a link, its mode corrected), then renames it over `path`. On failure
// `path` is unchanged; a sibling that could not be written whole is removed. Error: "<open|chmod|write|sync|close> <tmp>: <cause>"
// or "rename <tmp> <path>: <cause>".
Status replaceFile(const std::string& path, std::string_view text, mode_t mode,
                   Durability durability = Durability::kCached);

// Opens `path` with `flags` (O_CLOEXEC and O_NOFOLLOW are added), creating it with `mode`; a file
// that exists with other permission bits gets `mode`. Returns the descriptor. Error:
// "<open|chmod> <path>: <cause>".
Result<int> openPrivateFile(const std::string& path, int flags, mode_t mode);

}  // namespace quillon
