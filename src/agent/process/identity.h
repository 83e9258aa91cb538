// Fixed identity texts of this build and the platform switch.
#pragma once

#include <string>

namespace quillon {

inline constexpr char kVersion[] = "30.0.0";
inline constexpr char kEdition[] = "V30E";
inline constexpr char kBuildOS[] = "linux";    // the build's operating-system name
inline constexpr char kBuildArch[] = "amd64";  // the build's processor-architecture name

// "android" when QUILLON_ANDROID_APP is exactly "1", else "linux". Read afresh on every call.
std::string platformKind();

}  // namespace quillon
