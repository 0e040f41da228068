// The Windows resolver: GetAddrInfoW, whatever the system configures.
// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <utility>

#include "http/name_lookup.h"

namespace http {

NameLookup LookUpWithOs(const std::string& host) {
  // Winsock must be started before any other call to it. The static initializer runs once, even
  // when several helper threads arrive together, and its result is kept: after a failed start,
  // each later lookup fails with the same error.
  static const int winsock_error = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  NameLookup lookup;
  if (winsock_error != 0) {
    lookup.detail = platform::ErrorText(static_cast<DWORD>(winsock_error));
    return lookup;
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* found = nullptr;
  // The error code is the return value itself, so there is no separate last error to save before
  // other calls.
  const int rc = GetAddrInfoW(platform::Widen(host).c_str(), nullptr, &hints, &found);
  switch (rc) {
    case 0:
      lookup.outcome = NameLookup::Outcome::kFound;
      break;
    case WSAHOST_NOT_FOUND:
    case WSANO_DATA:
      lookup.outcome = NameLookup::Outcome::kNoSuchHost;
      return lookup;
    case WSATRY_AGAIN:
    case WSANO_RECOVERY:  // the name server failed, which says nothing of the name
      lookup.outcome = NameLookup::Outcome::kFailedForNow;
      return lookup;
    // The outcome is still the initial kFailed, which is what makes LookUp hand on this text.
    default:
      lookup.detail = platform::ErrorText(static_cast<DWORD>(rc));
      return lookup;
  }
  for (const ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
    wchar_t text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    // The buffer size is counted in wide characters, not bytes, so `sizeof text` would overstate
    // it. The const_cast serves the parameter's type; the address is just read.
    if (address == nullptr ||
        InetNtopW(ai->ai_family, const_cast<void*>(address), text, INET6_ADDRSTRLEN) == nullptr) {
      continue;
    }
    lookup.addresses.push_back(platform::Narrow(text));
  }
  // Narrow has made the texts by now, so nothing kept points into the list.
  FreeAddrInfoW(found);
  lookup.addresses = Distinct(std::move(lookup.addresses));
  return lookup;
}

}  // namespace http
