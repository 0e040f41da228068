// What the loopback test servers share, the POSIX one (loopback_server_posix.h) and the
// Windows one (loopback_server_windows.h): where a request ends.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace fakes {

// The length of the first request in `bytes`: its head, then as many body bytes as its
// Content-Length says; std::string::npos while it has not all come.
inline std::size_t RequestLength(std::string_view bytes) {
  const std::size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::string::npos;
  std::string head(bytes.substr(0, head_end));
  for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const std::size_t at = head.find("\r\ncontent-length:");
  const std::size_t length =
      head_end + 4 + (at == std::string::npos ? 0 : std::stoul(head.substr(at + 17)));
  return bytes.size() >= length ? length : std::string::npos;
}

}  // namespace fakes
