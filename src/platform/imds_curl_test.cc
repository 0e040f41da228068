/*
 * Runs FetchInstanceRegion, InstanceMetadataEndpoint and InstanceRegionQuery against a scripted
 * HTTP server on loopback, so that both the result and the requests that led to it can be checked.
 * A test builds a FakeMetadataServer from its answers, passes Url() to the code under test and
 * then reads Requests(). The server's own thread stores a request head before it replies, so a
 * client that has its answer is sure to find the head on record. The endpoint table needs no
 * server: it sets variables in a FakeSystem and compares strings.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dispatch/config.h"
#include "fakes/fake_system.h"
#include "platform/imds.h"

namespace platform {
namespace {

using std::chrono::milliseconds;

// A loopback HTTP server that answers one connection per scripted answer, in order, and
// records each request head. It stops by itself when the script ends or nobody connects.
class FakeMetadataServer {
 public:
  struct Answer {
    int status = 200;
    std::string body{};
    bool silent = false;  // read the request, then never answer
  };

  // The port is left at 0, so the system picks a free one and getsockname reads it back. Listening
  // starts before the thread does, so a client may connect as soon as the constructor returns and
  // waits in the backlog until Serve accepts it. The thread starts in the body because it uses
  // mutex_ and requests_, which are declared after thread_ and must be constructed by then.
  explicit FakeMetadataServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }

  // The order matters: stop_ makes WaitReadable give up within one 100 ms slice, the join waits
  // for Serve to leave, and the listener is closed once no thread polls it. After a failed
  // constructor there is no thread to join.
  ~FakeMetadataServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Returns a copy made under the lock, since Serve may still be appending.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to become readable, in short slices so that `stop_` is seen; gives up
  // after a few seconds so that a broken test cannot hang.
  bool WaitReadable(int fd) {
    // 50 slices of 100 ms make about 5 seconds. A poll that times out or fails uses up a slice; a
    // peer that hung up also counts as readable, and the read that follows then reports the end.
    for (int slice = 0; slice < 50 && !stop_; ++slice) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) return true;
    }
    return false;
  }

  void Serve() {
    for (const Answer& answer : answers_) {
      if (!WaitReadable(listener_)) return;
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[1024];
      // A head may arrive in pieces, so reading goes on until the blank line that ends it, the 64
      // KiB limit, or the end of the connection.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             WaitReadable(client)) {
        ssize_t n = read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      {
        // Stored before the silent branch too, so a request that never gets an answer still
        // counts: "token never sent" expects 1.
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(head);
      }
      if (answer.silent) {
        // Keeps the connection open until the client closes it, so that the client runs into its
        // own timeout and not into a closed connection.
        while (WaitReadable(client) && read(client, buffer, sizeof buffer) > 0) {
        }
      } else {
        // "Connection: close" makes the client open a new connection for its next request, which
        // Serve needs because it accepts one connection per answer.
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                            " Status\r\nContent-Length: " + std::to_string(answer.body.size()) +
                            "\r\nConnection: close\r\n\r\n" + answer.body;
        (void)!write(client, reply.data(), reply.size());
      }
      close(client);
    }
  }

  std::vector<Answer> answers_;
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The region is scripted with a trailing newline and expected without it, so this also covers the
// trimming of the answer.
TEST(FetchInstanceRegion, AsksForATokenThenForTheRegion) {
  FakeMetadataServer server({{200, "token-123"}, {200, "eu-west-3\n"}});
  // A trailing slash on the endpoint does not double the one of the path.
  EXPECT_EQ(FetchInstanceRegion(server.Url() + "/", milliseconds(2000)), "eu-west-3");

  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // rfind with position 0 can match only at the very start, so a result of 0 means "starts with".
  EXPECT_EQ(requests[0].rfind("PUT /latest/api/token HTTP/1.1\r\n", 0), 0u) << requests[0];
  // The leading line break ties the match to the start of a header line, and the trailing one to
  // the end of its value.
  EXPECT_TRUE(Contains(requests[0], "\r\nX-aws-ec2-metadata-token-ttl-seconds: 21600\r\n"));
  EXPECT_TRUE(Contains(requests[0], "\r\nContent-Length: 0\r\n"));
  EXPECT_FALSE(Contains(requests[0], "Expect:"));
  EXPECT_EQ(requests[1].rfind("GET /latest/meta-data/placement/region HTTP/1.1\r\n", 0), 0u)
      << requests[1];
  EXPECT_TRUE(Contains(requests[1], "\r\nX-aws-ec2-metadata-token: token-123\r\n"));
}

TEST(FetchInstanceRegion, GivesNothingOnAnyFailure) {
  using Answer = FakeMetadataServer::Answer;
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    // Tells where the fetch stopped: 1 means that the token answer ended it, 2 that the token was
    // accepted and the region answer was not.
    std::size_t want_requests;
  };
  // A token with a line break inside would put an extra header line into the second request, so
  // that case must stop after the first. A token of blanks alone counts as empty.
  const Case cases[] = {
      {"token refused", {{403, "forbidden"}}, 1},
      {"token in two lines", {{200, "abc\r\nX-Other: 1"}}, 1},
      {"empty token", {{200, " \n"}}, 1},
      {"token too long", {{200, std::string(5000, 't')}}, 1},
      {"token never sent", {{.silent = true}}, 1},
      {"region not found", {{200, "t"}, {404, "not found"}}, 2},
      {"empty region", {{200, "t"}, {200, ""}}, 2},
      {"region redirected", {{200, "t"}, {301, ""}}, 2},
      {"region never sent", {{200, "t"}, {.silent = true}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer server(c.answers);
    // The silent cases wait this timeout out, so it is short. It is also far below the 5 seconds
    // or so for which the server holds a silent connection, so the client is the one to give up.
    EXPECT_EQ(FetchInstanceRegion(server.Url(), milliseconds(300)), std::nullopt);
    EXPECT_EQ(server.Requests().size(), c.want_requests);
  }
}

TEST(FetchInstanceRegion, GivesNothingWhenNobodyListens) {
  std::string url;
  {
    // With an empty script the server's thread ends at once, and the destructor closes the
    // listener at the end of the block. The URL then names a port that was real but no longer has
    // this listener.
    FakeMetadataServer closed({});
    url = closed.Url();
  }
  EXPECT_EQ(FetchInstanceRegion(url, milliseconds(300)), std::nullopt);
}

TEST(FetchInstanceRegion, NeverGoesThroughAProxy) {
  // The proxy has a full script of its own: a fetch that went through it would return "proxied"
  // and fail the comparison, not just time out.
  FakeMetadataServer proxy({{200, "proxied"}, {200, "proxied"}});
  FakeMetadataServer server({{200, "t"}, {200, "us-west-2"}});
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    setenv(name, proxy.Url().c_str(), 1);
  }
  std::optional<std::string> region = FetchInstanceRegion(server.Url(), milliseconds(2000));
  // The environment belongs to the whole process, so the variables are removed before another test
  // can see them.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
  EXPECT_EQ(region, "us-west-2");
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST(InstanceMetadataEndpoint, FollowsTheEndpointVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    const char* want;
  };
  // "endpoint set" also asks for IPv6, to show that an explicit endpoint wins over the mode. An
  // empty endpoint counts as not set and gives the IPv4 default.
  const Case cases[] = {
      {"nothing set", {}, "http://169.254.169.254"},
      {"IPv4 mode", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv4"}}, "http://169.254.169.254"},
      {"IPv6 mode", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}}, "http://[fd00:ec2::254]"},
      {"endpoint set",
       {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1"},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT_MODE", "IPv6"}},
       "http://127.0.0.1:1"},
      {"empty endpoint", {{"AWS_EC2_METADATA_SERVICE_ENDPOINT", ""}}, "http://169.254.169.254"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeSystem sys;
    sys.env = c.env;
    EXPECT_EQ(InstanceMetadataEndpoint(sys), c.want);
  }
}

// The query as the tool makes it, with the endpoint always pointed at the loopback server.
TEST(InstanceRegionQuery, DecidesDefaultsModeAuto) {
  struct Case {
    const char* name;
    std::vector<FakeMetadataServer::Answer> answers;
    bool disabled;
    std::size_t want_requests;
    const char* want_mode;
  };
  // In the last case the script would lead to "in-region" if it were used, so "standard" with 0
  // requests shows that the service was not asked at all.
  const Case cases[] = {
      {"host in the request's region", {{200, "t"}, {200, "eu-west-1"}}, false, 2, "in-region"},
      {"host in another region", {{200, "t"}, {200, "us-east-1"}}, false, 2, "cross-region"},
      {"service failing", {{500, ""}}, false, 1, "standard"},
      {"service turned off", {{200, "t"}, {200, "eu-west-1"}}, true, 0, "standard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMetadataServer server(c.answers);
    fakes::FakeSystem sys;
    sys.env = {{"AWS_DEFAULTS_MODE", "auto"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", server.Url()}};
    if (c.disabled) sys.env["AWS_EC2_METADATA_DISABLED"] = "true";
    SendRequest request;
    request.Region = "eu-west-1";
    Result<dispatch::ClientConfig> got =
        dispatch::LoadConfig(request, sys, InstanceRegionQuery(sys));
    // Must be an ASSERT: the next check dereferences `got`, which holds no configuration after a
    // failure.
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->DefaultsMode, c.want_mode);
    EXPECT_EQ(server.Requests().size(), c.want_requests);
  }
}

}  // namespace
}  // namespace platform
