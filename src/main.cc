#include "intake/run.h"
#include "platform/system.h"

int main() {
  intake::Run(platform::RealSystem());
  return 0;
}
