#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

// Accepts connections on 127.0.0.1 and an ephemeral port and serves each on a thread of its
// own; the connection is shut down and closed when `serve` returns. The destructor stops
// accepting, shuts every open connection down (which ends blocked reads) and joins the threads.
class Acceptor {
 public:
  explicit Acceptor(std::function<void(int fd)> serve);
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::uint16_t port() const { return port_; }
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
