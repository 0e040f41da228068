// A scripted HTTP server on 127.0.0.1 for the Windows adapter tests (Winsock), plain only: TLS
// on Windows is tested end to end. Its twin for POSIX is loopback_server_posix.h, the same in
// shape.
#pragma once

// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fakes/loopback_server.h"
#include "gtest/gtest.h"

namespace fakes {

// 127.0.0.1 at `port`; 0 lets bind pick one.
inline sockaddr_in LoopbackAddress(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

inline SOCKET ListenOnLoopback(int backlog, int* port) {
  // Counted, and never undone: the test process ends first.
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = LoopbackAddress(0);
  int length = sizeof address;
  if (listener == INVALID_SOCKET ||
      bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, backlog) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: Winsock error " << WSAGetLastError();
  }
  *port = ntohs(address.sin_port);
  return listener;
}

// A port where nobody listens: bound and closed again at once.
inline std::uint16_t RefusedPort() {
  int port = 0;
  closesocket(ListenOnLoopback(1, &port));
  return static_cast<std::uint16_t>(port);
}

class LoopbackServer;

// One accepted connection, as a server's handler sees it.
class Peer {
 public:
  Peer(LoopbackServer& server, SOCKET socket) : server_(server), socket_(socket) {}

  // Reads one request (head, then Content-Length bytes) and records it; false when none came.
  bool ReadRequest();
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the connection with a TCP reset.
  void Reset() {
    linger abort{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort), sizeof abort);
    reset_ = true;
  }
  // Keeps the connection open and silent until the server stops or the client closes.
  void Hold();
  // Closes the server's side: the client reads to the end of what was written, and may go on
  // writing.
  void EndWriting() { shutdown(socket_, SD_SEND); }
  // Reads until the client closes and records all that came as one request; false when nothing
  // came.
  bool ReadToEnd();
  bool was_reset() const { return reset_; }

 private:
  LoopbackServer& server_;
  SOCKET socket_;
  bool reset_ = false;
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
// the connection they came on.
class LoopbackServer {
 public:
  struct Received {
    int connection;
    std::string bytes;
  };

  explicit LoopbackServer(std::vector<Handler> handlers) : handlers_(std::move(handlers)) {
    listener_ = ListenOnLoopback(16, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    closesocket(listener_);
  }

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  bool stopping() const { return stop_; }
  std::vector<Received> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

  void Record(std::string request) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back({connection_, std::move(request)});
  }

  // Waits until the socket has something to read; false when the server is stopping.
  bool WaitReadable(SOCKET socket) {
    while (!stop_) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket, &readable);
      timeval wait{0, 20000};
      if (select(0, &readable, nullptr, nullptr, &wait) > 0) return true;
    }
    return false;
  }

 private:
  void Serve() {
    while (WaitReadable(listener_)) {
      SOCKET socket = accept(listener_, nullptr, nullptr);
      if (socket == INVALID_SOCKET) continue;
      Handle(socket);
      closesocket(socket);
    }
  }

  void Handle(SOCKET socket) {
    ++connection_;
    Peer peer(*this, socket);
    const Handler& handler =
        handlers_[std::min(static_cast<std::size_t>(connection_), handlers_.size()) - 1];
    handler(peer);
    // The end of the answer goes out before the socket is closed, unless it was reset.
    if (!peer.was_reset()) shutdown(socket, SD_SEND);
  }

  std::vector<Handler> handlers_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  int connection_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

inline bool Peer::ReadRequest() {
  for (;;) {
    if (std::size_t length = RequestLength(pending_); length != std::string::npos) {
      server_.Record(pending_.substr(0, length));
      pending_.erase(0, length);
      return true;
    }
    if (!server_.WaitReadable(socket_)) return false;
    char buffer[4096];
    int n = recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

inline void Peer::Hold() {
  while (server_.WaitReadable(socket_)) {
    char buffer[4096];
    if (recv(socket_, buffer, sizeof buffer, 0) <= 0) return;
  }
}

inline bool Peer::ReadToEnd() {
  while (server_.WaitReadable(socket_)) {
    char buffer[4096];
    int n = recv(socket_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  if (pending_.empty()) return false;
  server_.Record(std::move(pending_));
  pending_.clear();
  return true;
}

}  // namespace fakes
