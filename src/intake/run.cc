// The fixed sequence of one run. The outer words of each failure are added here and nowhere
// else.
#include "intake/run.h"

#include <string_view>
#include <utility>

#include "common/error.h"
#include "dispatch/config.h"
#include "dispatch/send_email.h"
#include "intake/checks.h"
#include "intake/json_reader.h"
#include "intake/params.h"
#include "intake/reply.h"
#include "intake/reply_guard.h"

namespace intake {
namespace {

constexpr std::string_view kDecodeStep = kDecodeFailure;
constexpr std::string_view kConfigStep = dispatch::kConfigFailure;
constexpr std::string_view kSendStep = dispatch::kSendFailure;

// For a person who started the tool at a terminal and now sees it wait: what it waits for and
// how to end it. A host's standard input is a pipe, so hosts never see it.
constexpr std::string_view kTerminalHint =
    "ses-send " SES_SEND_VERSION
    ": reading one JSON request from standard input; end it with Ctrl-D (Ctrl-Z, Enter on "
    "Windows). See man ses-send.\n";

void RunSteps(platform::System& sys, const http::TransportFactory& make_transport,
              const dispatch::RegionQuery& query_region, ReplyGuard& reply) {
  if (sys.StdinIsTerminal()) sys.WriteStderr(kTerminalHint);
  Result<Input> input = ReadRequest(sys);
  if (!input) return reply.Write(FailureOutput(Wrap(kDecodeStep, input.error())));
  const SendRequest request = ExtractParams(std::move(*input));
  if (Result<void> checked = CheckRequest(request); !checked)
    return reply.Write(FailureOutput(checked.error()));
  reply.Enter(kConfigStep);
  Result<dispatch::ClientConfig> config = dispatch::LoadConfig(request, sys, query_region);
  if (!config) return reply.Write(FailureOutput(Wrap(kConfigStep, config.error())));
  reply.Enter(kSendStep);
  const auto transport = make_transport(dispatch::TransportSettingsFor(*config));
  Result<std::string> message_id = dispatch::SendEmail(*config, request, sys, *transport);
  if (!message_id) return reply.Write(FailureOutput(Wrap(kSendStep, message_id.error())));
  reply.Write(SuccessOutput(*message_id));
}

}  // namespace

void Run(platform::System& sys, const http::TransportFactory& make_transport,
         const dispatch::RegionQuery& query_region) {
  // Reading, decoding and checking the request count as one step: a check cannot run out of
  // memory in a way worth its own words.
  ReplyGuard reply(sys, kDecodeStep);
  try {
    RunSteps(sys, make_transport, query_region, reply);
  } catch (...) {
    // By now everything the steps held has been freed, and the reply was formatted before.
    reply.WriteEscaped();
  }
}

}  // namespace intake
