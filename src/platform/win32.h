// Helpers shared by the Windows platform files: <windows.h> with its macros tamed, UTF-8 to
// UTF-16 conversion at the OS edge, and error codes to text. Included by *_windows.cc,
// *_bcrypt.cc, *_winhttp.cc and *_xmllite.cc only.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Nothing here draws: without GDI's declarations, its Escape function does not hide the URL
// helpers' Escape enum in the files that use both.
#ifndef NOGDI
#define NOGDI
#endif
#ifndef UNICODE
#define UNICODE
#endif
#include <windows.h>

#include <string>
#include <string_view>

namespace platform {

// Bytes that are not valid UTF-8 (or unpaired surrogates the other way) become U+FFFD.
std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

// The system's English description of a Win32 error code (or of an HRESULT/NTSTATUS found
// in `module`'s message table), without the trailing line break; "error N" when it has none.
std::string ErrorText(DWORD code, HMODULE module = nullptr);

}  // namespace platform
