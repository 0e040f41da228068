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

Error OperationError(const Error& inner) {
  return Wrap("operation error SES: SendEmail", inner, ", ");
}

Error ResponseError(int status, std::string_view request_id, std::string_view inner) {
  return Error{"https response error StatusCode: " + std::to_string(status) +
               ", RequestID: " + std::string(request_id) + ", " + std::string(inner)};
}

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

// What stays the same in every attempt of the call.
struct Call {
  Endpoint endpoint;
  std::string body;
  std::string payload_hash;
  std::string invocation_id;
  std::string user_agent;
  std::optional<std::string> trace_id;
};

platform::HttpRequest BuildAttempt(const Call& call, const ClientConfig& config, int attempt,
                                   std::chrono::system_clock::time_point signing_time) {
  platform::HttpRequest request;
  request.url = call.endpoint.Url();
  request.body = call.body;
  std::string sdk_request = "attempt=" + std::to_string(attempt);
  // With no limit there is no maximum to name.
  if (config.MaxAttempts > 0) sdk_request += "; max=" + std::to_string(config.MaxAttempts);
  request.headers = {
      {"Amz-Sdk-Invocation-Id", call.invocation_id},
      {"Amz-Sdk-Request", sdk_request},
      {"Content-Length", std::to_string(call.body.size())},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Host", call.endpoint.HostHeader()},
      {"X-Amz-Date", FormatAmzDate(signing_time)},
  };
  // Everything up to here is signed; the User-Agent and the trace header are not.
  const std::string authorization = Authorization(SigningInput{.method = request.method,
                                                               .path = call.endpoint.path,
                                                               .query = call.endpoint.query,
                                                               .headers = request.headers,
                                                               .payload_hash = call.payload_hash,
                                                               .access_key = config.AccessKey,
                                                               .secret_key = config.SecretKey,
                                                               .region = config.Region,
                                                               .service = "ses",
                                                               .time = signing_time});
  request.headers.push_back({"User-Agent", call.user_agent});
  if (call.trace_id) request.headers.push_back({"X-Amzn-Trace-Id", *call.trace_id});
  request.headers.push_back({"Authorization", authorization});
  return request;
}

std::string RequestIdFromHeaders(const platform::HttpResponse& response) {
  if (auto id = response.Header("X-Amzn-Requestid")) return *id;
  if (auto id = response.Header("X-Amz-RequestId")) return *id;
  return "";
}

// Reads one answer into the message identifier or the attempt's failure.
tl::expected<std::string, AttemptFailure> ReadAnswer(const platform::HttpResponse& response,
                                                     platform::System& sys) {
  const std::string header_request_id = RequestIdFromHeaders(response);
  AttemptFailure failure{.status = response.status};
  if (response.body_error) {
    // The answer broke off: whatever it said, nothing in it can be trusted as a success.
    Warn(sys, "failed to discard remaining HTTP response body, this may affect connection reuse");
    failure.error = ResponseError(
        response.status, header_request_id,
        "deserialization failed, failed to decode response body, " + *response.body_error);
    return tl::make_unexpected(failure);
  }
  if (response.status >= 200 && response.status <= 299) {
    Result<std::optional<std::string>> id = ReadMessageId(response.body);
    // SES accepted the message: an empty MessageId element is an empty identifier, not a
    // failure, or a host that retries failed sends would send the message twice.
    if (id && *id) return **id;
    std::string why =
        !id ? id.error().text
            : "deserialization failed, failed to decode response body, MessageId node not found";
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

}  // namespace

Result<std::string> SendEmail(const ClientConfig& config, const SendRequest& request,
                              platform::System& sys, platform::Transport& transport) {
  const SendEmailInput input = ComposeSendEmail(request);
  if (Result<void> complete = CheckSendEmailInput(input); !complete) {
    return tl::make_unexpected(OperationError(complete.error()));
  }
  if (config.AccessKey.empty() || config.SecretKey.empty()) {
    return tl::make_unexpected(OperationError(Error{"get identity: static credentials are empty"}));
  }
  Result<Endpoint> endpoint = ResolveEndpoint(config);
  if (!endpoint) {
    return tl::make_unexpected(
        OperationError(Wrap("failed to resolve service endpoint",
                            Wrap("endpoint rule error", endpoint.error(), ", "), ", ")));
  }
  if (Result<void> host = CheckEndpointHost(*endpoint); !host) {
    return tl::make_unexpected(OperationError(host.error()));
  }
  Result<std::string> invocation_id = InvocationId(sys);
  if (!invocation_id) return tl::make_unexpected(OperationError(invocation_id.error()));

  Call call{.endpoint = std::move(*endpoint),
            .body = BuildSendEmailForm(input),
            .invocation_id = std::move(*invocation_id),
            .user_agent = UserAgent(config)};
  call.payload_hash = PayloadHash(call.body);
  if (config.TraceId) call.trace_id = PercentEncodeTraceId(*config.TraceId);

  RetryQuota quota;
  SkewLog skews;
  AdaptiveRateLimiter limiter;
  int last_cost = 0;
  for (int attempt = 1;; ++attempt) {
    if (config.Retry == RetryMode::kAdaptive) limiter.Acquire(sys);
    const std::optional<nanoseconds> skew = skews.CarriedBy(attempt);
    const auto signing_time =
        sys.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                        skew.value_or(nanoseconds(0)));
    const platform::HttpRequest wire = BuildAttempt(call, config, attempt, signing_time);

    tl::expected<platform::HttpResponse, platform::TransportError> response =
        transport.RoundTrip(wire);
    tl::expected<std::string, AttemptFailure> outcome;
    if (!response) {
      skews.Record(attempt, std::nullopt);
      outcome = tl::make_unexpected(AttemptFailure{
          .error = ResponseError(0, "", "request send failed, " + response.error().text),
          .connection = response.error().kind});
    } else {
      std::optional<nanoseconds> seen;
      if (std::optional<std::string> date = response->Header("Date")) {
        if (auto server_time = ParseHttpDate(*date)) {
          seen = std::chrono::duration_cast<nanoseconds>(*server_time - sys.Now());
        } else {
          Warn(sys, "failed to parse response Date header value, got " + *date);
        }
      }
      skews.Record(attempt, seen);
      outcome = ReadAnswer(*response, sys);
    }

    if (outcome) {
      quota.Credit(attempt > 1 ? last_cost : 0);
      if (config.Retry == RetryMode::kAdaptive) limiter.Update(false, sys);
      return *outcome;
    }
    const AttemptFailure& failure = outcome.error();
    if (config.Retry == RetryMode::kAdaptive) limiter.Update(IsThrottlingCode(failure.code), sys);

    const Verdict verdict = ClassifyFailure(failure, skew);
    Error error =
        verdict.clock_skew ? Wrap("Probable clock skew error", failure.error) : failure.error;
    if (!verdict.retryable) return tl::make_unexpected(OperationError(error));
    if (config.MaxAttempts > 0 && attempt >= config.MaxAttempts) {
      return tl::make_unexpected(OperationError(
          Wrap("exceeded maximum number of attempts, " + std::to_string(attempt), error, ", ")));
    }
    Result<int> cost = quota.Take(verdict.timeout ? kTimeoutRetryCost : kRetryCost);
    if (!cost) {
      return tl::make_unexpected(
          OperationError(Wrap("failed to get rate limit token", cost.error(), ", ")));
    }
    last_cost = *cost;
    Result<nanoseconds> delay = RetryDelay(attempt, sys);
    if (!delay) return tl::make_unexpected(OperationError(delay.error()));
    sys.Sleep(*delay);
  }
}

}  // namespace dispatch
