/*
 * Holds the WinHTTP build of FetchInstanceRegion to the same request texts and failure rules as
 * the libcurl tests. Answer() writes complete HTTP responses, a LoopbackServer is given them as
 * its script, and the tests compare the fetched region and the recorded requests. A response has
 * to be spelled out in full here, which also lets a case script something that is not a response.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/loopback_server_windows.h"
#include "platform/imds.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// The length is taken from the body, so the two agree: Answer(200, "t") announces 1 byte and ends
// in "t".
std::string Answer(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FetchInstanceRegionWinHttp, AsksForATokenThenForTheRegion) {
  fakes::LoopbackServer server({Answer(200, "token-123"), Answer(200, "eu-west-3\n")});
  EXPECT_EQ(FetchInstanceRegion(server.url(), milliseconds(2000)), "eu-west-3");

  std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].rfind("PUT /latest/api/token HTTP/1.1\r\n", 0), 0u) << requests[0];
  EXPECT_TRUE(Contains(requests[0], "\r\nX-aws-ec2-metadata-token-ttl-seconds: 21600\r\n"));
  EXPECT_TRUE(Contains(requests[0], "\r\nContent-Length: 0\r\n")) << requests[0];
  EXPECT_FALSE(Contains(requests[0], "Expect:"));
  EXPECT_EQ(requests[1].rfind("GET /latest/meta-data/placement/region HTTP/1.1\r\n", 0), 0u)
      << requests[1];
  EXPECT_TRUE(Contains(requests[1], "\r\nX-aws-ec2-metadata-token: token-123\r\n"));
}

TEST(FetchInstanceRegionWinHttp, GivesNothingOnAnyFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;
    std::size_t want_requests;
  };
  // The 5000-byte token exceeds the 4096 bytes that Ask accepts. "connection closed" scripts an
  // empty string in place of a response, so there is no status line to read after the token.
  const Case cases[] = {
      {"token refused", {Answer(403, "forbidden")}, 1},
      {"token in two lines", {Answer(200, "abc\r\nX-Other: 1")}, 1},
      {"token too long", {Answer(200, std::string(5000, 't'))}, 1},
      {"region not found", {Answer(200, "t"), Answer(404, "not found")}, 2},
      {"empty region", {Answer(200, "t"), Answer(200, "")}, 2},
      {"region redirected", {Answer(200, "t"), Answer(301, "")}, 2},
      {"connection closed", {Answer(200, "t"), ""}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::LoopbackServer server(c.answers);
    EXPECT_EQ(FetchInstanceRegion(server.url(), milliseconds(500)), std::nullopt);
    EXPECT_EQ(server.requests().size(), c.want_requests);
  }
  std::string closed;
  {
    // Lives only for this block, so the URL kept in `closed` outlasts its server.
    fakes::LoopbackServer gone("");
    closed = gone.url();
  }
  EXPECT_EQ(FetchInstanceRegion(closed, milliseconds(500)), std::nullopt);
}

}  // namespace
}  // namespace platform
