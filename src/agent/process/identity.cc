#include "process/identity.h"

#include <cstdlib>
#include <string_view>

namespace quillon {

std::string platformKind() {
  const char* android = std::getenv("QUILLON_ANDROID_APP");
  return android != nullptr && std::string_view(android) == "1" ? "android" : "linux";
}

}  // namespace quillon
