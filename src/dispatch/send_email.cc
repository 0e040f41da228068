#include "dispatch/send_email.h"

#include <array>
#include <cstdint>

#include "common/hex.h"
#include "dispatch/endpoint.h"
#include "dispatch/http_date.h"
#include "dispatch/query_form.h"
#include "dispatch/response_xml.h"
#include "dispatch/retry.h"
#include "dispatch/send_email_input.h"
#include "dispatch/signing.h"
#include "dispatch/user_agent.h"

namespace dispatch {
namespace {

using std::chrono::nanoseconds;

// ---- The words of a failure -----------------------------------------------------------------
// Each layer ends where the text inside it begins; outermost first.

constexpr std::string_view kOperationLayer = "operation error SES: SendEmail, ";
constexpr std::string_view kEndpointLayers =
    "failed to resolve service endpoint, endpoint rule error, ";
constexpr std::string_view kNoCredentials = "get identity: static credentials are empty";
constexpr std::string_view kNoRateToken = "failed to get rate limit token, ";
constexpr std::string_view kClockSkewLayer = "Probable clock skew error: ";
constexpr std::string_view kNoAnswerLayer = "request send failed, ";

Error Layered(std::string_view layer, const Error& inner) { return Wrap(layer, inner, ""); }

Error OperationError(const Error& inner) { return Layered(kOperationLayer, inner); }

Error AttemptsExhausted(int attempts, const Error& inner) {
  return Layered("exceeded maximum number of attempts, " + std::to_string(attempts) + ", ", inner);
}

Error ResponseError(int status, std::string_view request_id, std::string_view inner) {
  return Error{"https response error StatusCode: " + std::to_string(status) +
               ", RequestID: " + std::string(request_id) + ", " + std::string(inner)};
}

// ---- The request, prepared once -------------------------------------------------------------

// A random version-4 UUID in lower-case hexadecimal.
Result<std::string> InvocationId(platform::System& sys) {
  std::array<std::uint8_t, 16> bytes{};
  if (Result<void> filled = sys.RandomBytes(bytes); !filled)
    return tl::make_unexpected(filled.error());
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const std::string hex = HexLower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

// Keeps the trace header to one printable line whatever the environment holds.
std::string PercentEncodeTraceId(std::string_view value) {
  std::string encoded;
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == '%') {
      encoded += {'%', HexDigitUpper(c >> 4), HexDigitUpper(c)};
    } else {
      encoded += static_cast<char>(c);
    }
  }
  return encoded;
}

void Warn(platform::System& sys, std::string_view message) {
  sys.WriteStderr("SDK " + sys.LocalTimestamp() + " WARN " + std::string(message) + "\n");
}

// The parts of the request that every attempt sends alike; each attempt dates and signs them.
struct PreparedRequest {
  Endpoint endpoint;
  FormBody body;  // views the SendRequest's texts
  std::string payload_hash;
  std::string invocation_id;
  std::string user_agent;
  std::optional<std::string> trace_id;
};

// The endpoint and its host checked; the error is the text inside the operation layer.
Result<Endpoint> CheckedEndpoint(const ClientConfig& config) {
  Result<Endpoint> endpoint = ResolveEndpoint(config);
  if (!endpoint) return tl::make_unexpected(Layered(kEndpointLayers, endpoint.error()));
  if (Result<void> host = CheckEndpointHost(*endpoint); !host) {
    return tl::make_unexpected(host.error());
  }
  return endpoint;
}

// Everything that can fail before the first attempt: the input, the credentials, the endpoint.
// The error is the text inside the operation layer.
Result<PreparedRequest> Prepare(const ClientConfig& config, const SendRequest& request,
                                platform::System& sys) {
  const SendEmailInput input = ComposeSendEmail(request);
  if (Result<void> complete = CheckSendEmailInput(input); !complete) {
    return tl::make_unexpected(complete.error());
  }
  if (config.AccessKey.empty() || config.SecretKey.empty())
    return Fail(std::string(kNoCredentials));
  Result<Endpoint> endpoint = CheckedEndpoint(config);
  if (!endpoint) return tl::make_unexpected(endpoint.error());
  Result<std::string> invocation_id = InvocationId(sys);
  if (!invocation_id) return tl::make_unexpected(invocation_id.error());

  PreparedRequest prepared{.endpoint = std::move(*endpoint),
                           .body = FormBody(SendEmailForm(input)),
                           .invocation_id = std::move(*invocation_id),
                           .user_agent = UserAgent(config)};
  prepared.payload_hash = HexLower(prepared.body.digest());
  if (config.TraceId) prepared.trace_id = PercentEncodeTraceId(*config.TraceId);
  return prepared;
}

// ---- One attempt ----------------------------------------------------------------------------

http::HttpRequest BuildAttempt(const PreparedRequest& prepared, const ClientConfig& config,
                               int attempt, std::chrono::system_clock::time_point signing_time) {
  http::HttpRequest request;
  request.url = prepared.endpoint.Url();
  request.body = http::Body(prepared.body);
  std::string sdk_request = "attempt=" + std::to_string(attempt);
  // With no limit there is no maximum to name.
  if (config.MaxAttempts > 0) sdk_request += "; max=" + std::to_string(config.MaxAttempts);
  request.headers = {
      {"Amz-Sdk-Invocation-Id", prepared.invocation_id},
      {"Amz-Sdk-Request", sdk_request},
      {"Content-Length", std::to_string(prepared.body.size())},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Host", prepared.endpoint.HostHeader()},
      {"X-Amz-Date", FormatAmzDate(signing_time)},
  };
  // Everything up to here is signed; the User-Agent and the trace header are not.
  const std::string authorization =
      Authorization(SigningInput{.method = request.method,
                                 .path = prepared.endpoint.path,
                                 .query = prepared.endpoint.query,
                                 .headers = request.headers,
                                 .payload_hash = prepared.payload_hash,
                                 .access_key = config.AccessKey,
                                 .secret_key = config.SecretKey,
                                 .region = config.Region,
                                 .service = "ses",
                                 .time = signing_time});
  request.headers.push_back({"User-Agent", prepared.user_agent});
  if (prepared.trace_id) request.headers.push_back({"X-Amzn-Trace-Id", *prepared.trace_id});
  request.headers.push_back({"Authorization", authorization});
  return request;
}

std::string RequestIdFromHeaders(const http::HttpResponse& response) {
  if (auto id = response.Header("X-Amzn-Requestid")) return *id;
  if (auto id = response.Header("X-Amz-RequestId")) return *id;
  return "";
}

// The clock skew the answer's Date header shows, if it has a readable one.
std::optional<nanoseconds> SkewSeen(const http::HttpResponse& response, platform::System& sys) {
  std::optional<std::string> date = response.Header("Date");
  if (!date) return std::nullopt;
  if (auto server_time = ParseHttpDate(*date)) return MeasureSkew(*server_time, sys.Now());
  Warn(sys, "failed to parse response Date header value, got " + *date);
  return std::nullopt;
}

// Reads one answer into the message identifier or the attempt's failure.
tl::expected<std::string, AttemptFailure> ReadAnswer(const http::HttpResponse& response,
                                                     platform::System& sys) {
  const std::string header_request_id = RequestIdFromHeaders(response);
  AttemptFailure failure{.status = response.status};
  if (response.body_error) {
    // The answer broke off: whatever it said, nothing in it can be trusted as a success.
    Warn(sys, "failed to discard remaining HTTP response body, this may affect connection reuse");
    failure.error = ResponseError(response.status, header_request_id,
                                  std::string(kUndecodedBody) + *response.body_error);
    return tl::make_unexpected(failure);
  }
  if (response.status >= 200 && response.status <= 299) {
    Result<std::optional<std::string>> id = ReadMessageId(response.body);
    // SES accepted the message: an empty MessageId element is an empty identifier, not a
    // failure, or a host that retries failed sends would send the message twice.
    if (id && *id) return **id;
    std::string why = !id ? id.error().text : MissingNode("MessageId");
    failure.error = ResponseError(response.status, header_request_id, why);
    return tl::make_unexpected(failure);
  }
  Result<ServiceError> service = ReadServiceError(response.body, header_request_id);
  if (!service) {
    failure.error = ResponseError(response.status, header_request_id, service.error().text);
    return tl::make_unexpected(failure);
  }
  failure.code = service->code;
  failure.error = ResponseError(response.status, service->request_id, service->text);
  return tl::make_unexpected(failure);
}

// What the retry policy keeps from one attempt to the next.
struct RetryState {
  RetryQuota quota;
  SkewLog skews;
  AdaptiveRateLimiter limiter;
  int last_cost = 0;  // what the latest retry took from the quota
};

// Signs and sends attempt `attempt`, carrying `skew`, and reads its answer.
tl::expected<std::string, AttemptFailure> Attempt(const PreparedRequest& prepared,
                                                  const ClientConfig& config, int attempt,
                                                  std::optional<nanoseconds> skew,
                                                  RetryState& state, platform::System& sys,
                                                  http::Transport& transport) {
  const auto signing_time = SkewedTime(sys.Now(), skew.value_or(nanoseconds(0)));
  tl::expected<http::HttpResponse, http::TransportError> response =
      transport.RoundTrip(BuildAttempt(prepared, config, attempt, signing_time));
  if (!response) {
    state.skews.Record(attempt, std::nullopt);
    return tl::make_unexpected(AttemptFailure{
        .error = ResponseError(0, "", std::string(kNoAnswerLayer) + response.error().text),
        .connection = response.error().kind});
  }
  state.skews.Record(attempt, SkewSeen(*response, sys));
  return ReadAnswer(*response, sys);
}

// After failed attempt `attempt`, which carried `skew`: how long to wait before the next, or
// the text inside the operation layer when there is to be none.
Result<nanoseconds> WaitBeforeRetry(const AttemptFailure& failure, std::optional<nanoseconds> skew,
                                    int attempt, const ClientConfig& config, RetryState& state,
                                    platform::System& sys) {
  const Verdict verdict = ClassifyFailure(failure, skew);
  const Error error = verdict.clock_skew ? Layered(kClockSkewLayer, failure.error) : failure.error;
  if (!verdict.retryable) return tl::make_unexpected(error);
  if (config.MaxAttempts > 0 && attempt >= config.MaxAttempts) {
    return tl::make_unexpected(AttemptsExhausted(attempt, error));
  }
  Result<int> cost = state.quota.Take(verdict.timeout ? kTimeoutRetryCost : kRetryCost);
  if (!cost) return tl::make_unexpected(Layered(kNoRateToken, cost.error()));
  state.last_cost = *cost;
  return RetryDelay(attempt, sys);
}

}  // namespace

Result<Endpoint> SendEndpoint(const ClientConfig& config) {
  Result<Endpoint> endpoint = CheckedEndpoint(config);
  if (!endpoint) return tl::make_unexpected(OperationError(endpoint.error()));
  return endpoint;
}

Result<UnsentAttempt> BuildFirstAttempt(const ClientConfig& config, const SendRequest& request,
                                        platform::System& sys) {
  Result<PreparedRequest> prepared = Prepare(config, request, sys);
  if (!prepared) return tl::make_unexpected(OperationError(prepared.error()));
  UnsentAttempt attempt{.request = BuildAttempt(*prepared, config, 1, sys.Now())};
  attempt.request.body = {};
  attempt.body = http::Body(prepared->body).Bytes();
  return attempt;
}

Result<std::string> SendEmail(const ClientConfig& config, const SendRequest& request,
                              platform::System& sys, http::Transport& transport) {
  Result<PreparedRequest> prepared = Prepare(config, request, sys);
  if (!prepared) return tl::make_unexpected(OperationError(prepared.error()));

  const bool adaptive = config.Retry == RetryMode::kAdaptive;
  RetryState state;
  for (int attempt = 1;; ++attempt) {
    if (adaptive) state.limiter.Acquire(sys);
    const std::optional<nanoseconds> skew = state.skews.CarriedBy(attempt);
    tl::expected<std::string, AttemptFailure> outcome =
        Attempt(*prepared, config, attempt, skew, state, sys, transport);
    if (outcome) {
      state.quota.Credit(attempt > 1 ? state.last_cost : 0);
      if (adaptive) state.limiter.Update(false, sys);
      return *outcome;
    }
    if (adaptive) state.limiter.Update(IsThrottlingCode(outcome.error().code), sys);
    Result<nanoseconds> wait = WaitBeforeRetry(outcome.error(), skew, attempt, config, state, sys);
    if (!wait) return tl::make_unexpected(OperationError(wait.error()));
    sys.Sleep(*wait);
  }
}

}  // namespace dispatch
