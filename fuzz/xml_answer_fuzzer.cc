// Feeds arbitrary bodies to both answer readers: they must never crash, and what they give back
// must have the shape the caller relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dispatch/response_xml.h"

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  Result<std::optional<std::string>> id = dispatch::ReadMessageId(body);
  if (!id &&
      !StartsWith(id.error().text, "deserialization failed, failed to decode response body, ")) {
    __builtin_trap();
  }

  Result<dispatch::ServiceError> error = dispatch::ReadServiceError(body, "");
  if (error) {
    if (error->code.empty() || error->message.empty() || error->text.empty()) __builtin_trap();
  } else if (!StartsWith(error.error().text, "error while deserializing xml error response: ")) {
    __builtin_trap();
  }
  return 0;
}
