// A scripted HTTP server on 127.0.0.1 for the Windows platform tests (Winsock).
#pragma once

// <windows.h> (through win32.h) has to come before the other Win32 headers.
// clang-format off
#include "platform/win32.h"
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// How the server treats each connection.
enum class Manner {
  kAnswer,      // reads the request, then answers
  kSilent,      // reads nothing and answers nothing for 2 s, as a server stuck in a handshake
  kSpeakFirst,  // answers and closes its side at once, then records what arrives until the end
};

// Accepts connections on 127.0.0.1, reads one request per connection (head, then as many body
// bytes as Content-Length says), records it, waits `delay` and writes the scripted answer to
// each. An empty answer closes the connection without a word.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer, std::chrono::milliseconds delay = {},
                          Manner manner = Manner::kAnswer)
      : answer_(std::move(answer)), delay_(delay), manner_(manner) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    stopping_ = true;
    closesocket(listener_);
    thread_.join();
  }

  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stopping_) {
      SOCKET peer = accept(listener_, nullptr, nullptr);
      if (peer == INVALID_SOCKET) return;
      // A client that stays connected without a word (one left blocked inside its HTTP
      // library) does not hold the server up for long.
      DWORD patience_ms = 5000;
      setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&patience_ms),
                 sizeof patience_ms);
      if (manner_ == Manner::kSilent) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        closesocket(peer);
        continue;
      }
      if (manner_ == Manner::kSpeakFirst) {
        send(peer, answer_.data(), static_cast<int>(answer_.size()), 0);
        shutdown(peer, SD_SEND);
      }
      std::string received;
      char buffer[4096];
      std::size_t head_end = std::string::npos;
      std::size_t want = 0;
      while (manner_ == Manner::kSpeakFirst || head_end == std::string::npos ||
             received.size() < head_end + 4 + want) {
        int n = recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, n);
        if (head_end == std::string::npos) {
          head_end = received.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            std::size_t at = received.find("Content-Length: ");
            if (at != std::string::npos && at < head_end)
              want = std::stoul(received.substr(at + 16));
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(received);
      }
      std::this_thread::sleep_for(delay_);
      if (manner_ == Manner::kAnswer) {
        send(peer, answer_.data(), static_cast<int>(answer_.size()), 0);
      }
      shutdown(peer, SD_SEND);
      closesocket(peer);
    }
  }

  std::string answer_;
  std::chrono::milliseconds delay_;
  Manner manner_;
  SOCKET listener_ = INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace fakes
