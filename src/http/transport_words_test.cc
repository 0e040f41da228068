#include "http/transport_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fakes/fixture_file.h"

namespace http {
namespace {

// The stages and causes there are. With -Wswitch an error here, one added to
// exchange_failure.h stops this file from building until it is listed below, so that its words
// cannot miss the reply page unnoticed.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool Listed(Stage stage) {
  switch (stage) {
    case Stage::kSetup:
    case Stage::kLookup:
    case Stage::kConnect:
    case Stage::kTunnel:
    case Stage::kHandshake:
    case Stage::kSend:
    case Stage::kAnswer:
    case Stage::kBody:
      return true;
  }
  return false;
}

constexpr bool Listed(Cause cause) {
  switch (cause) {
    case Cause::kNoSuchHost:
    case Cause::kFailedForNow:
    case Cause::kRefused:
    case Cause::kTimedOut:
    case Cause::kClosed:
    case Cause::kReset:
    case Cause::kTls:
    case Cause::kCertificate:
    case Cause::kProxyStatus:
    case Cause::kProxySentMore:
    case Cause::kTooLarge:
    case Cause::kFramingTooLarge:
    case Cause::kNotHttp:
    case Cause::kFailed:
      return true;
  }
  return false;
}
#pragma GCC diagnostic pop

// Every enumerator, counting from the first (they carry no values of their own).
template <typename Enum>
std::vector<Enum> Every() {
  std::vector<Enum> all;
  for (int i = 0; Listed(static_cast<Enum>(i)); ++i) all.push_back(static_cast<Enum>(i));
  return all;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// doc/replies.md lists every text the transport can put after "request send failed, METHOD
// URL: " or "reading the response body: ", in code spans, with HOST, PROXY, PORT, STATUS and
// DETAIL standing for the parts that vary. Each text the core can word must be there.
TEST(TransportWords, EveryTextIsOnTheRepliesPage) {
  const std::string page = fakes::SourceFile("doc/replies.md");
  ASSERT_FALSE(page.empty()) << "doc/replies.md not found under " << SES_SOURCE_DIR;

  constexpr std::uint16_t kServerPort = 8443;
  constexpr std::uint16_t kProxyPort = 3128;
  constexpr int kProxyStatus = 407;
  const WireRequest direct{.host = "HOST", .port = kServerPort};
  const WireRequest proxied{.host = "HOST",
                            .port = kServerPort,
                            .proxy = ProxyRoute{.host = "PROXY", .port = kProxyPort}};

  std::set<std::string> texts;
  for (Stage stage : Every<Stage>()) {
    for (Cause cause : Every<Cause>()) {
      for (const WireRequest* request : {&direct, &proxied}) {
        // A tunnel is only ever opened through a proxy.
        if (stage == Stage::kTunnel && !request->proxy) continue;
        const ExchangeFailure failure{
            .stage = stage, .cause = cause, .detail = "DETAIL", .status = kProxyStatus};
        std::string text = Worded(failure, *request, kMaxAnswerBodyBytes).text;
        ReplaceAll(text, " port " + std::to_string(kServerPort), " port PORT");
        ReplaceAll(text, " port " + std::to_string(kProxyPort), " port PORT");
        ReplaceAll(text, "status " + std::to_string(kProxyStatus), "status STATUS");
        texts.insert(text);
      }
    }
  }
  std::string missing;
  for (const std::string& text : texts) {
    if (page.find("`" + text + "`") == std::string::npos) missing += "\n  `" + text + "`";
  }
  EXPECT_TRUE(missing.empty()) << "doc/replies.md lacks these texts:" << missing;
}

}  // namespace
}  // namespace http
