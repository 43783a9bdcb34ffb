/*
 * Builds the loopback sockets that test servers and their clients run on. Both listener classes
 * get their socket from listen_on and show port 0 when setup fails. Acceptor gives its socket to
 * one accepting thread, which starts a further thread per connection. Those threads and the
 * destructor share the list of open descriptors, guarded by mutex_.
 */
#include "support/acceptor.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {

int connect_loopback(std::uint16_t port, int read_limit_seconds, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Set before connect, because TCP settles its window scaling from the buffer size during the
  // handshake.
  if (receive_buffer != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const timeval limit{read_limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

int listen_on(const Bind& bind, int backlog, std::uint16_t& port) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, bind.address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(bind.port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, bind.address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(bind.port);
    size = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  if (storage.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ::close(fd);
    return -1;
  }
  // getsockname has overwritten storage, so a requested port 0 comes out here as the port the
  // kernel picked.
  port = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

FullListener::FullListener(const Bind& bind) {
  // A backlog of 0 queues one connection; with that one never accepted, the queue is full and
  // the kernel drops every further SYN.
  listener_ = listen_on(bind, 0, port_);
  if (listener_ < 0) {
    port_ = 0;
    return;
  }
  sockaddr_storage storage{};
  socklen_t size = sizeof storage;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&storage), &size);
  queued_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The kernel completes this handshake without an accept, so connect returns while the connection
  // stays in the queue.
  if (::connect(queued_, reinterpret_cast<sockaddr*>(&storage), size) != 0) port_ = 0;
}

FullListener::~FullListener() {
  if (queued_ >= 0) ::close(queued_);
  if (listener_ >= 0) ::close(listener_);
}

Acceptor::Acceptor(std::function<void(int fd)> serve, const Bind& bind) : serve_(std::move(serve)) {
  listener_ = listen_on(bind, 64, port_);
  if (listener_ < 0) {
    port_ = 0;
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

Acceptor::~Acceptor() {
  if (listener_ < 0) return;
  // Set before the shutdown wakes accept4: accept_loop retries after a failed accept and leaves
  // only on this flag.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  ::close(listener_);
  acceptor_.join();
  {
    // The accepting thread has ended, so no descriptor can be added after this pass.
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the lock, since run() needs mutex_ to finish.
  for (auto& thread : threads_) thread.join();
}

void Acceptor::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const std::lock_guard<std::mutex> lock(mutex_);
    // Listed before its thread starts, so run() finds the entry it erases.
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { run(fd); });
  }
}

void Acceptor::run(int fd) {
  serve_(fd);
  ::shutdown(fd, SHUT_RDWR);
  // Unlisting and closing share one lock, so the destructor cannot shut down a descriptor number
  // that has been closed and reused.
  const std::lock_guard<std::mutex> lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace test_support
