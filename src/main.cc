#include "intake/run.h"
#include "platform/system.h"

int main() {
  platform::DisableCrashDumps();
  intake::Run(platform::RealSystem());
  return 0;
}
