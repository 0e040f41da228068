// Feeds arbitrary bytes to the adapter's answer reader as a server's answer. The first byte
// picks the size of the pieces the bytes arrive in; the rest is the answer. It must never
// crash; pieces of any size must give what one read gives; and what comes back must keep the
// caps and the shape the transport relies on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/beast_answer.h"

namespace {

constexpr std::size_t kMaxBody = 1024;

using http::Cause;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 32 + 1;
  const std::string_view answer(reinterpret_cast<const char*>(data + 1), size - 1);

  auto whole = http::ReadAnswerFromBytes(answer, kMaxBody, 0);
  auto pieces = http::ReadAnswerFromBytes(answer, kMaxBody, piece);
  if (whole.has_value() != pieces.has_value()) __builtin_trap();
  if (!whole) {
    // Bytes in memory never time out, and TLS plays no part here. The causes may differ: the
    // parser looks again at a head only once it has its end, so a head broken early and never
    // ended reads as broken at once but as cut short in pieces.
    for (const http::ExchangeFailure& error : {whole.error(), pieces.error()}) {
      if (error.stage != http::Stage::kAnswer) __builtin_trap();
      if (error.cause != Cause::kNotHttp && error.cause != Cause::kTooLarge &&
          error.cause != Cause::kClosed) {
        __builtin_trap();
      }
      if (error.cause == Cause::kNotHttp && error.detail.empty()) __builtin_trap();
    }
    return 0;
  }
  if (whole->status < 100 || whole->status > 999) __builtin_trap();
  if (whole->status < 200 && whole->status != 101) __builtin_trap();  // interim answers are passed
  if (whole->body.size() > kMaxBody || pieces->body.size() > kMaxBody) __builtin_trap();
  if (whole->status != pieces->status || whole->body_error != pieces->body_error) __builtin_trap();
  if (whole->headers.size() != pieces->headers.size()) __builtin_trap();
  for (std::size_t i = 0; i < whole->headers.size(); ++i) {
    if (whole->headers[i].name.empty()) __builtin_trap();
    if (whole->headers[i].name != pieces->headers[i].name ||
        whole->headers[i].value != pieces->headers[i].value) {
      __builtin_trap();
    }
  }
  // A body that stopped early may stop at another place; a whole one is the same whole.
  if (!whole->body_error && whole->body != pieces->body) __builtin_trap();
  return 0;
}
