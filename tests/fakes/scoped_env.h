// Sets (or, given nullptr, removes) an environment variable for one test and puts the old state
// back. Names and values are the OS's own strings: char on POSIX, UTF-16 wchar_t on Windows.
#pragma once

#ifdef _WIN32
#include "platform/win32.h"
#else
#include <stdlib.h>
#endif

#include <optional>
#include <string>

namespace fakes {

#ifdef _WIN32
using EnvChar = wchar_t;
#else
using EnvChar = char;
#endif
using EnvString = std::basic_string<EnvChar>;

class ScopedEnv {
 public:
  ScopedEnv(const EnvChar* name, const EnvChar* value) : name_(name) {
    old_ = Get(name);
    Set(name, value);
  }
  ScopedEnv(const EnvChar* name, const EnvString& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() { Set(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
#ifdef _WIN32
  static std::optional<EnvString> Get(const EnvChar* name) {
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::nullopt;
    EnvString value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
  }
  static void Set(const EnvChar* name, const EnvChar* value) {
    SetEnvironmentVariableW(name, value);
  }
#else
  static std::optional<EnvString> Get(const EnvChar* name) {
    if (const char* value = getenv(name)) return value;
    return std::nullopt;
  }
  static void Set(const EnvChar* name, const EnvChar* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
#endif

  const EnvChar* name_;
  std::optional<EnvString> old_;
};

}  // namespace fakes
