// The run's one reply, written on every path: also when a failure escapes the steps as an
// exception (memory running out among them) or ends in std::terminate.
#pragma once

#include <atomic>
#include <exception>
#include <string>
#include <string_view>

#include "intake/reply.h"
#include "platform/system.h"

namespace intake {

// Whether the exception being handled, if there is one, is std::bad_alloc: memory ran out.
bool OutOfMemoryUnderway() noexcept;

// Only one guard may be alive at a time: it installs the process's terminate handler, which
// writes the guard's failure reply (unless a reply was written) and ends the process with exit
// status 0, printing nothing else. The old handler is put back when the guard goes.
class ReplyGuard {
 public:
  // `step` is the words of the first step, as for Enter().
  ReplyGuard(platform::System& sys, std::string_view step);
  ~ReplyGuard();
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  // The outer words of the step now under way ("failed to load configuration"): what escapes
  // it is reported as "<step>: out of memory" or "<step>: internal error". Both replies are
  // formatted here, while memory is at hand, so that writing one later allocates nothing; when
  // that fails the previous step's are kept.
  void Enter(std::string_view step);

  // Writes the reply, unless one was written.
  void Write(const Output& output);

  // Writes the step's failure reply for the exception being handled ("out of memory" for a
  // std::bad_alloc, "internal error" for anything else or none), unless a reply was written.
  // Allocates nothing.
  void WriteEscaped() noexcept;

 private:
  void Send(std::string_view bytes) noexcept;

  platform::System& sys_;
  std::atomic<bool> written_{false};
  std::string out_of_memory_;
  std::string internal_error_;
  std::terminate_handler previous_handler_;
};

}  // namespace intake
