// Placeholder until the SendEmail call is built.
#include "dispatch/send_email.h"

namespace dispatch {

Result<std::string> SendEmail(const ClientConfig&, const SendRequest&, platform::System&,
                              Transport&) {
  return Fail("sending is not available yet");
}

}  // namespace dispatch
