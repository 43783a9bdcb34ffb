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

class Observer {
 public:
  Observer() = default;
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;
  virtual ~Observer() = default;

  // The addresses of a host (the service's, or a proxy's), or why there are none.
  virtual void resolved(std::string_view host,
                        const util::Result<std::vector<net::IpAddress>>& addresses,
                        Duration took) = 0;
  // One TCP connection attempt and how it ended.
  virtual void attempt(const net::IpAddress& address, std::uint16_t port, Attempt outcome,
                       int error, Duration took) = 0;
  // A TLS handshake with `server_name` (to the service, or to an https proxy), whether it
  // succeeded, and the session it left: an OpenSSL SSL*, valid only during the call.
  virtual void handshake(std::string_view server_name, const void* ssl, bool ok, Duration took) = 0;
  // The status of an HTTP proxy's reply to CONNECT.
  virtual void proxy_reply(unsigned status) = 0;
  // The status of the final reply's head, and the time from sending the request.
  virtual void reply_head(unsigned status, Duration took) = 0;
  // Why a request failed before its head arrived, in the transport's own words (which tervalin
  // never shows: its users see only the short texts).
  virtual void failed(std::string_view cause) = 0;
};

}  // namespace http::trace
