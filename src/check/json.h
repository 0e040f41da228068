// The checker's JSON report, written as it goes: one compact line, with commas where they
// belong. Strings are escaped as the tool's reply is, and terminal-safe besides: nothing from
// outside (a certificate's subject, a request's value) is acted on by a terminal that shows it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_string.h"

namespace check {

class Json {
 public:
  Json& Open(char bracket) {
    Separate();
    out_ += bracket;
    first_ = true;
    return *this;
  }
  Json& Close(char bracket) {
    out_ += bracket;
    first_ = false;
    return *this;
  }
  Json& Key(std::string_view key) {
    Separate();
    AppendJsonString(out_, key, /*terminal_safe=*/true);
    out_ += ':';
    first_ = true;  // the value follows without a comma
    return *this;
  }
  Json& String(std::string_view value) {
    Separate();
    AppendJsonString(out_, value, /*terminal_safe=*/true);
    return *this;
  }
  // A string, or null for "".
  Json& StringOrNull(std::string_view value) { return value.empty() ? Null() : String(value); }
  Json& Bool(bool value) {
    Separate();
    out_ += value ? "true" : "false";
    return *this;
  }
  Json& Number(std::size_t value) {
    Separate();
    out_ += std::to_string(value);
    return *this;
  }
  Json& Null() {
    Separate();
    out_ += "null";
    return *this;
  }
  Json& Strings(const std::vector<std::string>& values) {
    Open('[');
    for (const std::string& value : values) String(value);
    return Close(']');
  }
  std::string Take() { return std::move(out_); }

 private:
  void Separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string out_;
  bool first_ = true;
};

}  // namespace check
