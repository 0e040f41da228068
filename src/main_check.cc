// Builds the real pieces of a check and hands them to the checker's driver.
#include <new>

#include "check/run_check.h"
#include "dispatch/instance_region.h"
#include "http/http.h"
#include "platform/system.h"

namespace {

// The real pieces, and the check made with them.
int CheckWithRealPieces(int argc, char** argv, platform::System& sys) {
  const http::TransportFactory make_transport = [&sys](const http::TransportSettings& settings) {
    return http::MakeHttpTransport(settings, sys);
  };
  const check::Sources sources{
      .sys = sys,
      .account = platform::AccountName(),
      .query_region = dispatch::InstanceRegionQuery(sys, make_transport),
      .connect =
          [&sys](const http::TransportSettings& settings, const std::string& url) {
            return http::CheckHttpConnection(settings, url, sys);
          },
      .system_roots = http::SystemHasTrustedRoots};
  return check::RunCheck(platform::ProgramArguments(argc, argv), sys, sources);
}

}  // namespace

int main(int argc, char** argv) {
  platform::DisableCrashDumps();
  platform::System& sys = platform::RealSystem();
  try {
    return CheckWithRealPieces(argc, argv, sys);
  } catch (const std::bad_alloc&) {  // before RunCheck took over
    sys.WriteStderr(check::kOutOfMemory);
    return check::kWouldFail;
  }
}
