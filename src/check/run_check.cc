#include "check/run_check.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "check/options.h"
#include "check/render.h"
#include "check/request.h"

namespace check {
namespace {

// A request the tool would refuse is what makes its send fail, and is listed once: a
// configuration that does not load is the report's own problem already.
void AddRequest(RequestReport request, Report& report) {
  if (!request.refusal.empty() && std::find(report.problems.begin(), report.problems.end(),
                                            request.refusal) == report.problems.end()) {
    report.problems.push_back(request.refusal);
  }
  report.request = std::move(request);
}

}  // namespace

int RunCheck(const std::vector<std::string>& arguments, platform::System& out,
             const Sources& sources) {
  Result<Options> options = ParseOptions(arguments);
  if (!options) {
    out.WriteStderr("ses-send-check: " + options.error().text + "\n" + std::string(kUsage));
    return kUsageError;
  }
  if (options->help) {
    out.WriteStdout(kUsage);
    return kUsable;
  }
  if (options->version) {
    out.WriteStdout("ses-send-check " SES_SEND_VERSION "\n");
    return kUsable;
  }
  std::optional<RequestReport> request;
  if (options->request) {
    Result<std::string> document = ReadRequestDocument(*options->request, out);
    if (!document) {
      out.WriteStderr("ses-send-check: " + document.error().text + "\n");
      return kUsageError;
    }
    request = ExamineRequest(*options->request, *document, out);
    if (!request->region.empty()) options->region = request->region;
  }
  Report report = MakeReport(*options, sources);
  if (request) AddRequest(std::move(*request), report);
  out.WriteStdout(options->json ? RenderJson(report) : RenderText(report));
  return report.problems.empty() ? kUsable : kWouldFail;
}

}  // namespace check
