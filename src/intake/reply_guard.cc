#include "intake/reply_guard.h"

#include <cstdlib>
#include <new>
#include <utility>

namespace intake {
namespace {

std::atomic<ReplyGuard*> active_guard{nullptr};

// Also reached from threads and from noexcept code, where nothing can be unwound: the reply is
// all that is left to do. _Exit runs no destructors, which might throw or wait.
[[noreturn]] void OnTerminate() noexcept {
  if (ReplyGuard* guard = active_guard.load()) guard->WriteEscaped();
  std::_Exit(0);
}

std::string FailureReply(std::string_view step, const char* cause) {
  return FormatReply(FailureOutput(Wrap(step, Error{cause})));
}

}  // namespace

bool OutOfMemoryUnderway() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return false;
  try {
    std::rethrow_exception(current);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (...) {
  }
  return false;
}

ReplyGuard::ReplyGuard(platform::System& sys, std::string_view step) : sys_(sys) {
  Enter(step);
  active_guard.store(this);
  previous_handler_ = std::set_terminate(OnTerminate);
}

ReplyGuard::~ReplyGuard() {
  std::set_terminate(previous_handler_);
  active_guard.store(nullptr);
}

void ReplyGuard::Enter(std::string_view step) {
  std::string out_of_memory = FailureReply(step, "out of memory");
  std::string internal_error = FailureReply(step, "internal error");
  out_of_memory_.swap(out_of_memory);
  internal_error_.swap(internal_error);
}

void ReplyGuard::Write(const Output& output) { Send(FormatReply(output)); }

void ReplyGuard::WriteEscaped() noexcept {
  Send(OutOfMemoryUnderway() ? out_of_memory_ : internal_error_);
}

void ReplyGuard::Send(std::string_view bytes) noexcept {
  if (written_.exchange(true)) return;
  // A reply that cannot be written has nowhere to go: the run ends with status 0 all the same.
  (void)sys_.WriteStdout(bytes);
}

}  // namespace intake
