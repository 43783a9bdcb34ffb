// A recording SOCKS4/4a/5 proxy on loopback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/acceptor.hpp"

namespace test_support {

// What a SOCKS client asked for.
struct SocksRequest {
  int version = 0;         // 4 or 5
  std::string host;        // dotted IPv4, IPv6 text, or the name the client sent
  bool name_sent = false;  // SOCKS4a or SOCKS5 with a domain name: the proxy resolves
  std::uint16_t port = 0;
  std::string username;  // SOCKS4's user id, or SOCKS5's user name
  std::string password;
};

// A recording SOCKS4/4a/5 proxy on 127.0.0.1 and an ephemeral port. It connects only to
// 127.0.0.1 (the names "localhost" and "127.0.0.1", and the addresses 127.0.0.1 and ::1) and
// relays bytes both ways. With a login, SOCKS5 clients must present exactly it.
class TestSocksProxy {
 public:
  explicit TestSocksProxy(std::optional<std::pair<std::string, std::string>> login = std::nullopt);
  ~TestSocksProxy();
  TestSocksProxy(const TestSocksProxy&) = delete;
  TestSocksProxy& operator=(const TestSocksProxy&) = delete;

  std::uint16_t port() const { return acceptor_->port(); }
  std::vector<SocksRequest> requests() const;

 private:
  void serve(int fd);

  std::optional<std::pair<std::string, std::string>> login_;
  mutable std::mutex mutex_;
  std::vector<SocksRequest> requests_;
  std::unique_ptr<Acceptor> acceptor_;  // last: it serves with the members above
};

}  // namespace test_support
