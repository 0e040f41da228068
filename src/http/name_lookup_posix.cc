// The POSIX resolver: getaddrinfo, whatever the system configures (hosts file, DNS, ...).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "http/name_lookup.h"

namespace http {

NameLookup LookUpWithOs(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list an address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Saved at once, as later library calls may overwrite errno; it has a meaning here for
  // EAI_SYSTEM alone.
  const int saved_errno = errno;
  NameLookup lookup;
  switch (rc) {
    case 0:
      lookup.outcome = NameLookup::Outcome::kFound;
      break;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      lookup.outcome = NameLookup::Outcome::kNoSuchHost;
      return lookup;
    case EAI_AGAIN:
    case EAI_FAIL:  // the name server failed, which says nothing of the name
      lookup.outcome = NameLookup::Outcome::kFailedForNow;
      return lookup;
    // The outcome keeps its initial kFailed here and in the default case, so `detail` is what
    // LookUp passes on.
    case EAI_SYSTEM:
      lookup.detail = strerror(saved_errno);
      return lookup;
    default:
      lookup.detail = gai_strerror(rc);
      return lookup;
  }
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    // The family and the length are both checked before the cast, so the read stays within the
    // structure returned.
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      address = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      address = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    }
    if (address == nullptr || inet_ntop(ai->ai_family, address, text, sizeof text) == nullptr) {
      continue;
    }
    lookup.addresses.emplace_back(text);
  }
  // The addresses are already copied as text, so the list can go. The early returns above happen
  // on failure, when there is no list to free.
  freeaddrinfo(found);
  // Skipped entries can leave this empty under kFound; LookUp reports that as kNoSuchHost.
  lookup.addresses = Distinct(std::move(lookup.addresses));
  return lookup;
}

}  // namespace http
