// What the tool was built for, as the User-Agent names it, and how that OS writes paths.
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

// What separates the folders of a path; a path may use '/' on Windows too.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

// Whether the names of environment variables are matched without regard to case, as Windows
// matches them.
#if defined(_WIN32)
inline constexpr bool kVariableNamesIgnoreCase = true;
#else
inline constexpr bool kVariableNamesIgnoreCase = false;
#endif

#if defined(__x86_64__) || defined(_M_X64)
inline constexpr const char* kArchName = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr const char* kArchName = "arm64";
#else
inline constexpr const char* kArchName = "unknown";
#endif

}  // namespace platform
