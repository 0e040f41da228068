// A scripted HTTP server on 127.0.0.1 for the POSIX adapter tests, plain or TLS (OpenSSL).
// Its twin for Windows is loopback_server_windows.h, the same in shape.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/certificates_openssl.h"
#include "fakes/loopback_server.h"
#include "gtest/gtest.h"

namespace fakes {

// A server's certificate and its key, for a server that speaks TLS.
struct Identity {
  Key key;
  Cert cert;
};

// 127.0.0.1 at `port`; 0 lets bind pick one.
inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline int ListenOnLoopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << strerror(errno);
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// A port where nobody listens: bound and closed again at once.
inline std::uint16_t RefusedPort() {
  int port = 0;
  close(ListenOnLoopback(1, &port));
  return static_cast<std::uint16_t>(port);
}

inline int ConnectToLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class LoopbackServer;

// One accepted connection, as a server's handler sees it.
class Peer {
 public:
  Peer(LoopbackServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}

  // Reads one request (head, then Content-Length bytes) and records it; false when none came.
  bool ReadRequest();
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      long n = ssl_ != nullptr ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                               : send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection with a TCP reset.
  void Reset() {
    linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }
  // Keeps the connection open and silent until the server stops or the client closes.
  void Hold();
  int fd() const { return fd_; }

 private:
  LoopbackServer& server_;
  int fd_;
  SSL* ssl_;
  std::string pending_;
};

using Handler = std::function<void(Peer&)>;

// Reads the request, then writes `bytes` and closes.
inline Handler Reply(std::string bytes) {
  return [bytes = std::move(bytes)](Peer& peer) {
    if (peer.ReadRequest()) peer.Write(bytes);
  };
}

// A server on its own thread, one connection at a time. The n-th connection gets the n-th
// handler (the last one repeats); the raw bytes of every request are kept with the number of
// the connection they came on. With a certificate it speaks TLS, and notes the server name and
// the protocols each client offered.
class LoopbackServer {
 public:
  struct Received {
    int connection;
    std::string bytes;
  };

  explicit LoopbackServer(std::vector<Handler> handlers, const Identity* identity = nullptr)
      : handlers_(std::move(handlers)) {
    if (identity != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(tls_, identity->cert.get());
      SSL_CTX_use_PrivateKey(tls_, identity->key.get());
      SSL_CTX_set_alpn_select_cb(tls_, &LoopbackServer::SelectAlpn, this);
    }
    listen_fd_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    SSL_CTX_free(tls_);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  bool stopping() const { return stop_; }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Per connection that finished its handshake: the server name sent ("" for none) and the
  // protocols offered, as "http/1.1".
  std::vector<std::pair<std::string, std::string>> Handshakes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
  }

  void Record(std::string request) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({connection_, std::move(request)});
  }

  // Waits until the socket has something to read; false when the server is stopping.
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

 private:
  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_length,
                        const unsigned char* in, unsigned int in_length, void* self) {
    std::string offered;
    for (unsigned int i = 0; i < in_length; i += 1u + in[i]) {
      offered.append(offered.empty() ? "" : ",")
          .append(reinterpret_cast<const char*>(in + i + 1), in[i]);
    }
    static_cast<LoopbackServer*>(self)->offered_ = offered;
    static const unsigned char kHttp11[] = "http/1.1";
    *out = kHttp11;
    *out_length = 8;
    return SSL_TLSEXT_ERR_OK;
  }

  void Serve() {
    while (WaitReadable(listen_fd_)) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      Handle(fd);
      close(fd);
    }
  }

  void Handle(int fd) {
    ++connection_;
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, fd);
      timeval limit{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      offered_.clear();
      if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
      }
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard<std::mutex> lock(mutex_);
      handshakes_.emplace_back(name != nullptr ? name : "", offered_);
    }
    Peer peer(*this, fd, ssl);
    const Handler& handler =
        handlers_[std::min(static_cast<std::size_t>(connection_), handlers_.size()) - 1];
    handler(peer);
    if (ssl != nullptr) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ERR_clear_error();
    }
  }

  std::vector<Handler> handlers_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  int connection_ = 0;
  std::string offered_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<std::pair<std::string, std::string>> handshakes_;
};

inline bool Peer::ReadRequest() {
  for (;;) {
    if (std::size_t length = RequestLength(pending_); length != std::string::npos) {
      server_.Record(pending_.substr(0, length));
      pending_.erase(0, length);
      return true;
    }
    if (ssl_ == nullptr && !server_.WaitReadable(fd_)) return false;
    char buffer[4096];
    int n = ssl_ != nullptr ? SSL_read(ssl_, buffer, sizeof buffer)
                            : static_cast<int>(read(fd_, buffer, sizeof buffer));
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

inline void Peer::Hold() {
  while (server_.WaitReadable(fd_)) {
    char buffer[4096];
    if (read(fd_, buffer, sizeof buffer) <= 0) return;
  }
}

}  // namespace fakes
