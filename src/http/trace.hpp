// What one request does, step by step, for a program that shows it (tervalin-doctor). The
// transport calls an observer only when its settings name one; tervalin never does, and then
// nothing of this runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace http::net {
struct IpAddress;
}

namespace http::trace {

using Duration = std::chrono::steady_clock::duration;

// How one connection attempt ended.
enum class Attempt : std::uint8_t {
  Connected,
  Failed,     // refused, unreachable, ...: `error` is the errno
  NoAnswer,   // still waiting when the time limit passed
  Abandoned,  // another attempt connected first
};

// What a request waits for next.
enum class Wait : std::uint8_t {
  Resolve,     // the addresses of a host
  Connect,     // a TCP connection to one of them
  Handshake,   // a TLS handshake
  ProxyReply,  // an HTTP proxy's reply to CONNECT
  Reply,       // the head of the reply
};

// Whom a TLS handshake is with.
enum class Peer : std::uint8_t { Service, Proxy };

// How a TLS handshake ended.
struct Handshake {
  Peer peer = Peer::Service;
  std::string_view server_name;  // empty for an IP address (no SNI)
  std::string_view host;         // the name or address the certificate must hold
  const void* ssl = nullptr;     // the OpenSSL SSL*, valid only during the call
  bool ok = false;
  std::string_view received;  // the first bytes the peer sent (at most 16)
  int error = 0;              // the errno behind a failure (ECONNRESET, ETIMEDOUT), or 0
  Duration took{};
  bool certificate_requested = false;  // the server asked for a client certificate (none sent)
};

class Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer() = default;

  // A wait begins: for what, with whom (a host name or address), and the time left for it.
  virtual void waiting(Wait what, std::string_view whom, Duration at_most) = 0;
  // The addresses of a host (the service's, or a proxy's), or why there are none.
  virtual void resolved(std::string_view host,
                        const util::Result<std::vector<net::IpAddress>>& addresses,
                        Duration took) = 0;
  // One TCP connection attempt and how it ended.
  virtual void attempt(const net::IpAddress& address, std::uint16_t port, Attempt outcome,
                       int error, Duration took) = 0;
  // A TLS handshake (with the service, or with an https proxy) and how it ended.
  virtual void handshake(const Handshake& handshake) = 0;
  // The status of an HTTP proxy's reply to CONNECT, and its head as it came.
  virtual void proxy_reply(unsigned status, std::string_view head) = 0;
  // The status of a reply's head (each redirect's too), the time from sending the request, and
  // the head as it came (valid only during the call).
  virtual void reply_head(unsigned status, Duration took, std::string_view head) = 0;
  // A redirect that is followed: its status and its target without credentials.
  virtual void redirected(unsigned status, std::string_view target) = 0;
  // Why a request failed, in the transport's own words (which tervalin never shows: its users
  // see only the short texts); the errno behind it, or 0; the first bytes of a reply whose head
  // could not be read (at most 16). Also for a body that could not be read after its head.
  virtual void failed(std::string_view cause, int error, std::string_view received) = 0;
};

}  // namespace http::trace
