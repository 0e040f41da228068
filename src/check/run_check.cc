/*
 * Parses the arguments, answers help or version at once, and otherwise makes the report, prints it
 * and turns its problems into the exit code.
 */
#include "check/run_check.h"

#include "check/options.h"
#include "check/render.h"

namespace check {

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
  const Report report = MakeReport(*options, sources);
  out.WriteStdout(options->json ? RenderJson(report) : RenderText(report));
  // The same code in both formats, so a script can rely on it without reading the output.
  return report.problems.empty() ? kUsable : kWouldFail;
}

}  // namespace check
