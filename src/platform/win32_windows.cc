// UTF-8/UTF-16 conversion and error texts for the Windows platform files.
#include "platform/win32.h"

namespace platform {

// Works in two passes, as Narrow does: the first call has no output buffer and returns the size
// needed, the second fills a string of exactly that size. Passing the length explicitly means no
// terminator is needed or counted.
std::wstring Widen(std::string_view utf8) {
  // A zero length is an error to the conversion call, so empty input returns early.
  if (utf8.empty()) return {};
  int size =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

std::string Narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int size = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr,
                                 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), utf8.data(), size,
                      nullptr, nullptr);
  return utf8;
}

std::string ErrorText(DWORD code, HMODULE module) {
  // Inserts such as %1 stay as literal text, because no arguments are passed to fill them.
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // English first, so that texts do not change with the user's language; any language else.
  for (DWORD language : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
    wchar_t* buffer = nullptr;
    // The system allocates the text and stores its address through this parameter, hence the cast;
    // LocalFree releases it after the copy.
    DWORD length = FormatMessageW(flags, module, code, language,
                                  reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0) continue;
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // "Access is denied.\r\n" becomes "Access is denied."
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
      text.pop_back();
    }
    return Narrow(text);
  }
  return "error " + std::to_string(code);
}

}  // namespace platform
