// Fixed identity texts of this build and the platform switch.
#pragma once

#include <string>

namespace quillon {

// The version comes from the build (project version in CMakeLists.txt), which the package shares.
inline constexpr char kVersion[] = QUILLON_VERSION;
inline constexpr char kEdition[] = "V30E";
inline constexpr char kBuildOS[] = "linux";    // the build's operating-system name
// The build's processor-architecture name, in the names package archives and download pages use.
inline constexpr char kBuildArch[] =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loong64";
#else
#error "unknown target architecture: add its name to kBuildArch"
#endif

// "android" when QUILLON_ANDROID_APP is exactly "1", else "linux". Read afresh on every call.
std::string platformKind();

}  // namespace quillon
