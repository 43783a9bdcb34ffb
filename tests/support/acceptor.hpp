// Loopback listeners for test servers: an acceptor with a thread per connection, and a listener
// whose queue is full.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Where a test server listens: a loopback address (IPv4 or IPv6) and a port, 0 for a free one.
struct Bind {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
};

// A listening socket on `bind` (IPv6 only for an IPv6 address); -1 when it cannot be had.
int listen_on(const Bind& bind, int backlog, std::uint16_t& port);

// A blocking connection to 127.0.0.1:`port` whose reads give up after `read_limit_seconds`,
// with a receive buffer of `receive_buffer` bytes when that is not 0 (a client that reads
// slowly); -1 when it cannot be made.
int connect_loopback(std::uint16_t port, int read_limit_seconds = 20, int receive_buffer = 0);

// A listener whose accept queue is full: it holds one connection it never accepts, so that a
// further connect to it neither succeeds nor fails, as on a route that drops packets.
class FullListener {
 public:
  explicit FullListener(const Bind& bind = {});
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;
  std::uint16_t port() const { return port_; }  // 0 when it could not be set up

 private:
  int listener_ = -1;
  int queued_ = -1;
  std::uint16_t port_ = 0;
};

// Accepts connections on `bind` (by default 127.0.0.1 and a free port) and serves each on a
// thread of its own; the connection is shut down and closed when `serve` returns. The destructor
// stops accepting, shuts every open connection down (which ends blocked reads) and joins the
// threads.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int fd)> serve, const Bind& bind = {});
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::uint16_t port() const { return port_; }  // 0 when the address could not be bound
  int connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void run(int fd);

  std::function<void(int fd)> serve_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace test_support
