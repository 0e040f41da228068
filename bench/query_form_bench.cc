// Measures the form encoding of a SendEmail call with a large body (40 MB unless given), in input
// megabytes per second, best of several runs, for text of three kinds:
//   form       BuildSendEmailForm whole, into a fresh string as the call does;
//   escaping   the escaping alone, into a buffer already in memory;
//   fresh fill for scale: filling a fresh string of the form's size with one byte, which is
//              what touching new memory costs on this machine whatever the encoder does.
// Usage: query_form_bench [megabytes]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/send_request.h"
#include "common/url.h"
#include "dispatch/send_email_input.h"

namespace {

// Repeats `pattern` up to `size` bytes.
std::string Fill(std::string_view pattern, std::size_t size) {
  std::string text;
  text.reserve(size);
  while (text.size() < size) text.append(pattern.substr(0, size - text.size()));
  return text;
}

// Best rate of `work` over `input_bytes`; `work` returns a size so that it is not optimised away.
double MegabytesPerSecond(std::size_t input_bytes, const std::function<std::size_t()>& work) {
  double best = 0;
  std::size_t sink = 0;
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    sink += work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(input_bytes) / 1e6 / took.count());
  }
  if (sink == 0) std::puts("");
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t size = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 40) * 1000 * 1000;
  struct Kind {
    const char* name;
    const char* pattern;
  };
  const Kind kinds[] = {
      {"plain English text", "The quick brown fox jumps over the lazy dog, again and again.\r\n"},
      {"HTML markup", "<p class=\"x\">Hello &amp; welcome, <b>friend</b>!</p>\n"},
      {"Cyrillic text",
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd0\xbc\xd0\xb8\xd1\x80 "},
  };
  std::printf("%-20s %12s %12s %12s  (MB/s over %zu MB)\n", "body", "form", "escaping",
              "fresh fill", size / 1000000);
  for (const Kind& kind : kinds) {
    SendRequest request;
    request.From = "sender@example.com";
    request.To = "someone@example.org";
    request.Subject = "Benchmark";
    request.PlainContent = Fill(kind.pattern, size);
    const std::size_t form_size =
        dispatch::BuildSendEmailForm(dispatch::ComposeSendEmail(request)).size();

    const double form = MegabytesPerSecond(size, [&] {
      return dispatch::BuildSendEmailForm(dispatch::ComposeSendEmail(request)).size();
    });
    std::string warm(form_size, '\0');
    const double escaping = MegabytesPerSecond(size, [&] {
      warm.clear();
      AppendEscaped(warm, request.PlainContent, Escape::kFormComponent);
      return warm.size();
    });
    const double fresh_fill =
        MegabytesPerSecond(size, [&] { return std::string(form_size, 'x').size(); });
    std::printf("%-20s %12.0f %12.0f %12.0f\n", kind.name, form, escaping, fresh_fill);
  }
  return 0;
}
