#include "measure/platform_name.h"

#include <optional>
#include <string_view>

#include "platform/file.h"
#include "process/identity.h"

namespace quillon {
namespace {

constexpr char kOSReleasePath[] = "/etc/os-release";
constexpr std::string_view kPrettyNameKey = "PRETTY_NAME=";
constexpr char kFallbackName[] = "Linux";

}  // namespace

std::string platformName() { return platformName(kOSReleasePath); }

std::string platformName(const std::string& osReleasePath) {
  if (platformKind() == "android") return "Android";
  const Result<std::string> text = readFile(osReleasePath);
  if (!text.ok()) return kFallbackName;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (!line.starts_with(kPrettyNameKey)) continue;
    line.remove_prefix(kPrettyNameKey.size());
    // Only the enclosing double quotes go; single quotes and inner quotes are part of the name.
    while (!line.empty() && line.front() == '"') line.remove_prefix(1);
    while (!line.empty() && line.back() == '"') line.remove_suffix(1);
    return std::string(line);
  }
  return kFallbackName;
}

}  // namespace quillon
