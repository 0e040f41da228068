// Builds the real pieces of a run and hands them to the driver.
#include "dispatch/instance_region.h"
#include "http/http.h"
#include "intake/run.h"
#include "platform/system.h"

int main() {
  platform::DisableCrashDumps();
  platform::System& sys = platform::RealSystem();
  const http::TransportFactory make_transport = [&sys](const http::TransportSettings& settings) {
    return http::MakeHttpTransport(settings, sys);
  };
  intake::Run(sys, make_transport, dispatch::InstanceRegionQuery(sys, make_transport));
  return 0;
}
