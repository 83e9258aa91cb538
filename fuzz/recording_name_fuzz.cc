// The recording-name cleaner on any `dir` and `name` a browser proposes: the folder and the file
// name are each exactly one path component below the recordings directory (no "/", never "..",
// the name never "." either), made of letters, digits, space, "_", "." and "-" only, at most 120
// characters before the extension, and the name ends in an accepted extension; joined to the
// recordings directory they stay inside it.
#include <algorithm>
#include <cctype>
#include <string>

#include "check.h"
#include "process/paths.h"
#include "radio/recordings.h"

namespace {

constexpr size_t kMaxSlotChars = 120;
constexpr std::string_view kBase = "/home/user/Quillon/recordings";

bool allowedChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '_' || c == '.' || c == '-';
}

bool allowedText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), allowedChar);
}

bool acceptedExtension(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : {".webm", ".opus", ".ogg", ".mp4", ".m4a"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// The allowed characters of `text`, in order.
std::string kept(std::string_view text) {
  std::string out;
  std::copy_if(text.begin(), text.end(), std::back_inserter(out), allowedChar);
  return out;
}

void checkSlot(std::string_view proposal, std::string_view fallback) {
  const std::string slot = quillon::safeSlot(proposal, fallback);
  FUZZ_CHECK(!slot.empty());
  FUZZ_CHECK(slot == fallback || (allowedText(slot) && slot.size() <= kMaxSlotChars));
  FUZZ_CHECK(slot.front() != ' ');
  // Nothing is invented: the result is the proposal's allowed characters, or the fallback.
  if (slot != fallback) FUZZ_CHECK(kept(proposal).find(slot) != std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillon;
  const std::vector<std::string_view> in = fuzz::parts(fuzz::asText(data, size), 2);

  checkSlot(in[0], "recordings");
  checkSlot(in[1], "rec.webm");

  const RecordingSlot slot = recordingSlot(in[0], in[1]);
  FUZZ_CHECK(!slot.folder.empty() && slot.folder != "..");
  FUZZ_CHECK(allowedText(slot.folder) && slot.folder.size() <= kMaxSlotChars);
  FUZZ_CHECK(slot.name != "." && slot.name != "..");
  FUZZ_CHECK(allowedText(slot.name) && slot.name.size() <= kMaxSlotChars + 5);
  FUZZ_CHECK(acceptedExtension(slot.name));

  const std::string folder = joinPath(kBase, slot.folder);
  const std::string file = joinPath(folder, slot.name);
  FUZZ_CHECK(folder == kBase || folder == std::string(kBase) + "/" + slot.folder);
  FUZZ_CHECK(file == folder + "/" + slot.name);
  return 0;
}
