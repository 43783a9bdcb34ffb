// Byte streams with deadlines, TCP connections (resolution, address order, racing) and IP
// addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/file.hpp"
#include "util/result.hpp"

namespace http::trace {
class Observer;
}

namespace http::net {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A byte stream with deadlines: a TCP connection, or TLS over another stream. Failures are
// internal texts (the transport shows none of them); they include the deadline passing.
class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  // Reads at least one byte and at most out.size(); 0 at the end of the stream.
  virtual util::Result<std::size_t> read_some(std::span<char> out, Deadline deadline) = 0;
  // Writes every byte.
  virtual util::Result<void> write_all(std::string_view bytes, Deadline deadline) = 0;
};

// A connected, non-blocking TCP socket; owns its descriptor.
class Socket final : public Stream {
 public:
  explicit Socket(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::Result<std::size_t> read_some(std::span<char> out, Deadline deadline) override;
  util::Result<void> write_all(std::string_view bytes, Deadline deadline) override;

 private:
  util::UniqueFd fd_;
};

// The streams of one connection, bottom (the socket) first; each layer reads and writes
// through the one below it. Move-only.
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::unique_ptr<Stream> socket) { layers_.push_back(std::move(socket)); }
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;

  Stream& top() { return *layers_.back(); }
  void push(std::unique_ptr<Stream> layer) { layers_.push_back(std::move(layer)); }
  ~Connection() {
    // Upper layers hold references to the lower ones: they go first.
    while (!layers_.empty()) layers_.pop_back();
  }

 private:
  std::vector<std::unique_ptr<Stream>> layers_;
};

// The host of a URL as a connection needs it: brackets of an IPv6 literal removed.
std::string bare_host(std::string_view host);

// Whether `host` is "localhost" or a name below it, with or without a final dot: a name that
// always means this machine (RFC 6761 §6.3).
bool is_localhost_name(std::string_view host);

// An IPv4 (4 bytes used) or IPv6 address; `scope` is an IPv6 link-local address's interface.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::uint32_t scope = 0;
};

// The address that `host` (without brackets) writes literally, if it is one.
std::optional<IpAddress> ip_literal(std::string_view host);
bool is_ip_literal(std::string_view host);

// The addresses of `host`, by the system's resolver on a worker thread so that the deadline
// holds, in the resolver's order; a literal is returned as it is, and a localhost name is
// 127.0.0.1 and ::1 (in that order, as curl has it) without asking anyone.
util::Result<std::vector<IpAddress>> resolve(const std::string& host, Deadline deadline);

// The order in which to try addresses (RFC 8305 §4): the families alternate, starting with the
// one the resolver put first; within a family the resolver's order stays.
std::vector<IpAddress> connection_order(std::vector<IpAddress> addresses);

// How long an attempt to connect has alone before the next one starts beside it.
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

// A TCP connection to the first of `addresses` (tried in the order given) that answers. The
// attempts race (RFC 8305 §5): each starts kAttemptDelay after the one before it, or at once
// when that one fails; the first to connect wins and the others are closed. One address is one
// plain attempt. Fails when every attempt failed, or none connected before the deadline.
util::Result<std::unique_ptr<Stream>> connect_any(const std::vector<IpAddress>& addresses,
                                                  std::uint16_t port, Deadline deadline,
                                                  trace::Observer* observer = nullptr);

// A TCP connection to `host` (a name or an IP literal) and `port`: resolve, order, connect_any.
util::Result<std::unique_ptr<Stream>> connect_tcp(const std::string& host, std::uint16_t port,
                                                  Deadline deadline,
                                                  trace::Observer* observer = nullptr);

}  // namespace http::net
