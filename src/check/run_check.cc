#include "check/run_check.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "check/options.h"
#include "check/render.h"
#include "check/request.h"
#include "common/printable.h"
#include "intake/reply_guard.h"

namespace check {
namespace {

constexpr std::string_view kInternalError = "ses-send-check: internal error: no report\n";

std::atomic<platform::System*> terminal_out{nullptr};

// Also reached from threads and from noexcept code, where nothing can be unwound. Writes from
// fixed texts alone and runs no destructors, which might allocate, throw or wait.
[[noreturn]] void OnTerminate() noexcept {
  if (platform::System* out = terminal_out.load()) {
    out->WriteStderr(intake::OutOfMemoryUnderway() ? kOutOfMemory : kInternalError);
  }
  std::_Exit(kWouldFail);
}

// Installs OnTerminate for as long as it lives.
class TerminateGuard {
 public:
  explicit TerminateGuard(platform::System& out) {
    terminal_out.store(&out);
    previous_ = std::set_terminate(OnTerminate);
  }
  ~TerminateGuard() {
    std::set_terminate(previous_);
    terminal_out.store(nullptr);
  }
  TerminateGuard(const TerminateGuard&) = delete;
  TerminateGuard& operator=(const TerminateGuard&) = delete;

 private:
  std::terminate_handler previous_;
};

// A request the tool would refuse is what makes its send fail, and is listed once: a
// configuration that does not load is the report's own problem already.
void AddRequest(RequestReport request, Report& report) {
  if (!request.refusal.empty() && std::find(report.problems.begin(), report.problems.end(),
                                            request.refusal) == report.problems.end()) {
    report.problems.push_back(request.refusal);
  }
  report.request = std::move(request);
}

// Standard output's text, or the line that says it could not be written.
int Write(platform::System& out, std::string_view text, int status) {
  if (Result<void> written = out.WriteStdout(text); !written) {
    out.WriteStderr("ses-send-check: could not write the report to standard output: " +
                    EscapeForTerminal(written.error().text) + "\n");
    return kNotWritten;
  }
  return status;
}

int Check(const std::vector<std::string>& arguments, platform::System& out,
          const Sources& sources) {
  Result<Options> options = ParseOptions(arguments);
  if (!options) {
    out.WriteStderr("ses-send-check: " + EscapeForTerminal(options.error().text) + "\n" + kUsage);
    return kUsageError;
  }
  if (options->help) return Write(out, kUsage, kUsable);
  if (options->version) return Write(out, "ses-send-check " SES_SEND_VERSION "\n", kUsable);
  std::optional<RequestReport> request;
  if (options->request) {
    Result<std::string> document = ReadRequestDocument(*options->request, out);
    if (!document) {
      out.WriteStderr("ses-send-check: " + EscapeForTerminal(document.error().text) + "\n");
      return kUsageError;
    }
    request = ExamineRequest(*options->request, *document, out);
    if (!request->region.empty()) options->region = request->region;
  }
  Report report = MakeReport(*options, sources);
  if (request) AddRequest(std::move(*request), report);
  return Write(out, options->json ? RenderJson(report) : RenderText(report),
               report.problems.empty() ? kUsable : kWouldFail);
}

}  // namespace

int RunCheck(const std::vector<std::string>& arguments, platform::System& out,
             const Sources& sources) {
  const TerminateGuard guard(out);
  try {
    return Check(arguments, out, sources);
  } catch (const std::bad_alloc&) {
    out.WriteStderr(kOutOfMemory);
    return kWouldFail;
  }
}

}  // namespace check
