// Looking a host name up within a deadline. The OS's resolver has no bound of its own, so the
// core runs it on a helper thread and stops waiting at the deadline; it tells a name that does
// not exist from a lookup that failed for now, since only the second is worth another attempt.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "common/deadline.h"
#include "http/exchange_failure.h"

namespace http {

// What one call of the OS's resolver found.
struct NameLookup {
  enum class Outcome {
    kFound,
    kNoSuchHost,    // the name does not exist, or has no address
    kFailedForNow,  // the name servers failed or did not answer
    kFailed,        // anything else: `detail` holds the OS's words
  };
  Outcome outcome = Outcome::kFailed;
  std::vector<std::string> addresses;  // kFound: IP addresses in text form, each once
  std::string detail;
};

// Blocks for as long as the resolver takes. Runs on a helper thread that may outlive the
// caller's wait, so it must own everything it uses.
using Resolver = std::function<NameLookup(const std::string& host)>;

// `addresses` with each kept at its first place only. Linear in their number: a name can have
// tens of thousands of addresses (a hosts file).
std::vector<std::string> Distinct(std::vector<std::string> addresses);

// This OS's resolver (name_lookup_posix.cc, name_lookup_windows.cc).
NameLookup LookUpWithOs(const std::string& host);

// The addresses of the host name `host`, in the resolver's order. A failure is at stage kLookup,
// with the cause kNoSuchHost, kFailedForNow, kTimedOut (the deadline passed) or kFailed.
tl::expected<std::vector<std::string>, ExchangeFailure> LookUp(const Resolver& resolve,
                                                               const std::string& host,
                                                               SteadyTime deadline);

}  // namespace http
