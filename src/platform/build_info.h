// What the tool was built for, as the User-Agent names it.
#pragma once

namespace platform {

#if defined(_WIN32)
inline constexpr const char* kOsName = "windows";
#elif defined(__APPLE__)
inline constexpr const char* kOsName = "macos";
#elif defined(__linux__)
inline constexpr const char* kOsName = "linux";
#else
inline constexpr const char* kOsName = "other";
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "unknown";
#endif

}  // namespace platform
