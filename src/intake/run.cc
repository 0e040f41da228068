// Placeholder driver until request intake is built.
#include "intake/run.h"

namespace intake {

void Run(platform::System& sys) { sys.WriteStdout("{\"result\":null,\"error\":\"region is required\"}\n"); }

}  // namespace intake
