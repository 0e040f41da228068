// Where and how an HTTP exchange failed, told by the OS adapter to the transport core, which
// alone puts it into words (transport_words.h).
#pragma once

#include <string>
#include <vector>

namespace http {

// The stages of an exchange, in order. Where one library call makes several of them, the
// adapter names the one it knows was under way.
enum class Stage {
  kSetup,      // before the network: the adapter could not set itself or the request up
  kLookup,     // looking the name up (the core's own stage; an adapter reports it only when
               // the library looked the name up again and failed)
  kConnect,    // TCP to the server, or to the proxy when there is one
  kTunnel,     // CONNECT through the proxy, for https
  kHandshake,  // TLS with the server
  kSend,       // writing the request
  kAnswer,     // reading the status line and headers
  kBody,       // reading the body
};

// How a stage failed.
enum class Cause {
  kNoSuchHost,       // lookup: the name does not exist
  kFailedForNow,     // lookup: the name servers failed, which says nothing of the name
  kRefused,          // connect: nobody took the connection
  kTimedOut,         // the stage's bound passed
  kClosed,           // the other end closed the connection
  kReset,            // the connection was reset or broke
  kTls,              // TLS failed; the detail is the TLS library's
  kCertificate,      // handshake: the server's certificate was refused; the detail says why
  kProxyStatus,      // tunnel: the proxy answered CONNECT with `status`, and the reason phrase
                     // of its status line in `detail`, as it came
  kProxySentMore,    // tunnel: the proxy sent more than its answer
  kTooLarge,         // answer: the head is over kMaxAnswerHeadBytes; body: over the body cap
  kFramingTooLarge,  // body: a chunk's framing is over kMaxAnswerHeadBytes
  kNotHttp,          // answer or body: not valid HTTP/1.x; the detail says what is wrong
  kFailed,           // anything else; the detail is the library's or the OS's words
};

// Where and how an exchange failed, in no words but the library's own detail.
struct ExchangeFailure {
  Stage stage = Stage::kSetup;
  Cause cause = Cause::kFailed;
  std::string detail;  // the library's or OS's words, where the cause needs them
  int status = 0;      // kProxyStatus: the proxy's status
  // kHandshake: the DER of each certificate the server sent, its own first, where the library
  // kept them; empty when none arrived, or the adapter cannot tell.
  std::vector<std::string> chain;

  bool operator==(const ExchangeFailure&) const = default;
};

}  // namespace http
