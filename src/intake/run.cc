// The fixed sequence of one run. The outer words of each failure are added here and nowhere
// else.
#include "intake/run.h"

#include <utility>

#include "common/error.h"
#include "dispatch/config.h"
#include "dispatch/send_email.h"
#include "intake/checks.h"
#include "intake/json_reader.h"
#include "intake/params.h"
#include "intake/reply.h"

namespace intake {
namespace {

void WriteFailure(platform::System& sys, const Error& error) {
  WriteReply(sys, FailureOutput(error));
}

}  // namespace

void Run(platform::System& sys, const platform::TransportFactory& make_transport,
         const dispatch::RegionQuery& query_region) {
  Result<Input> input = ReadRequest(sys);
  if (!input) return WriteFailure(sys, Wrap("failed to decode input", input.error()));
  const SendRequest request = ExtractParams(std::move(*input));
  if (Result<void> checked = CheckRequest(request); !checked)
    return WriteFailure(sys, checked.error());
  Result<dispatch::ClientConfig> config =
      dispatch::LoadConfig(request, sys, query_region);
  if (!config) return WriteFailure(sys, Wrap("failed to load configuration", config.error()));
  const auto transport = make_transport(dispatch::TransportSettingsFor(*config));
  Result<std::string> message_id = dispatch::SendEmail(*config, request, sys, *transport);
  if (!message_id) return WriteFailure(sys, Wrap("failed to send email", message_id.error()));
  WriteReply(sys, SuccessOutput(*message_id));
}

}  // namespace intake
