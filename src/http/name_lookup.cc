// The bounded name lookup: the OS's resolver on a helper thread, waited for up to a deadline.
#include "http/name_lookup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "common/helper_thread.h"

namespace http {
namespace {

// What the helper thread hands over; shared, so that a helper the caller stopped waiting for
// still has it to write into.
struct Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<NameLookup> answer;

  void Deliver(NameLookup lookup) {
    std::lock_guard<std::mutex> lock(mutex);
    answer = std::move(lookup);
    answered.notify_all();
  }
};

tl::unexpected<ExchangeFailure> Failure(Cause cause, std::string detail = {}) {
  return tl::make_unexpected(
      ExchangeFailure{.stage = Stage::kLookup, .cause = cause, .detail = std::move(detail)});
}

}  // namespace

std::vector<std::string> Distinct(std::vector<std::string> addresses) {
  std::unordered_set<std::string> seen;
  seen.reserve(addresses.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (!seen.insert(addresses[i]).second) continue;
    if (kept != i) addresses[kept] = std::move(addresses[i]);
    ++kept;
  }
  addresses.resize(kept);
  return addresses;
}

tl::expected<std::vector<std::string>, ExchangeFailure> LookUp(const Resolver& resolve,
                                                               const std::string& host,
                                                               SteadyTime deadline) {
  auto pending = std::make_shared<Pending>();
  std::thread helper;
  try {
    helper = std::thread([pending, resolve, host] { pending->Deliver(resolve(host)); });
  } catch (const std::system_error&) {
    pending->Deliver(resolve(host));  // no thread to spare: wait for the answer instead
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  const bool finished =
      pending->answered.wait_until(lock, deadline, [&] { return pending->answer.has_value(); });
  std::optional<NameLookup> answer = std::move(pending->answer);
  lock.unlock();
  EndHelperThread(helper, finished);
  if (!finished) return Failure(Cause::kTimedOut);
  switch (answer->outcome) {
    case NameLookup::Outcome::kFound:
      if (answer->addresses.empty()) return Failure(Cause::kNoSuchHost);
      return std::move(answer->addresses);
    case NameLookup::Outcome::kNoSuchHost:
      return Failure(Cause::kNoSuchHost);
    case NameLookup::Outcome::kFailedForNow:
      return Failure(Cause::kFailedForNow);
    case NameLookup::Outcome::kFailed:
      break;
  }
  return Failure(Cause::kFailed, std::move(answer->detail));
}

}  // namespace http
