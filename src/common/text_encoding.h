// What the first bytes of a text say of its encoding, for the files a person may have saved in
// another one than the tool reads: Notepad and PowerShell 5.1 put a UTF-8 byte-order mark in
// front, PowerShell 5.1's ">" writes UTF-16.
#pragma once

#include <cstddef>
#include <string_view>

namespace text_encoding {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

inline bool StartsWithUtf8Bom(std::string_view bytes) { return bytes.starts_with(kUtf8Bom); }

// UTF-16 in either byte order: its byte-order mark, or, without one, text whose first
// characters are ASCII: a NUL in every second byte and none between them.
inline bool LooksLikeUtf16(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) return true;
  const std::size_t pairs = bytes.size() / 2 < 8 ? bytes.size() / 2 : 8;
  if (pairs == 0) return false;
  for (std::size_t zero_at : {0, 1}) {
    bool all = true;
    for (std::size_t i = 0; i < pairs && all; ++i) {
      all = bytes[2 * i + zero_at] == '\0' && bytes[2 * i + 1 - zero_at] != '\0';
    }
    if (all) return true;
  }
  return false;
}

}  // namespace text_encoding
