#include "client/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace client::net {

namespace {

util::Error timed_out() {
  return util::Error{"timed out"};
}

// Waits until `fd` is ready for `events` or the deadline passes.
util::Result<void> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and report a
    // time-out before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd p{fd, events, 0};
    // The cap keeps the value within poll's int. When a capped poll runs out, or a signal
    // interrupts it, the loop works out the time left afresh, so a longer deadline still holds.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    // An error or hang-up on the descriptor also counts as ready; the caller's next read or send
    // then reports what happened.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return util::os_error();
  }
}

// A resolved address, ready for connect().
struct Address {
  // Room for either family; size is the length of the structure really written, which connect()
  // needs along with it.
  sockaddr_storage storage{};
  socklen_t size = 0;
};

bool literal_address(const std::string& host, std::uint16_t port, Address& out) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.size = sizeof v4;
    return true;
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.size = sizeof v6;
    return true;
  }
  return false;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own; when the deadline
// passes first, the thread is left to finish alone and its answer is dropped.
util::Result<std::vector<Address>> lookup(const std::string& host, std::uint16_t port,
                                          Deadline deadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    int status = 0;
    std::vector<Address> addresses;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    std::vector<Address> addresses;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
      Address address;
      std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
      address.size = a->ai_addrlen;
      addresses.push_back(address);
    }
    if (found != nullptr) ::freeaddrinfo(found);
    const std::lock_guard<std::mutex> lock(shared->mutex);
    shared->status = status;
    shared->addresses = std::move(addresses);
    shared->done = true;
    shared->done_changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(shared->mutex);
  if (!shared->done_changed.wait_until(lock, deadline, [&] { return shared->done; })) {
    return timed_out();
  }
  if (shared->status != 0 || shared->addresses.empty()) {
    return util::Error{"name not resolved: " + host};
  }
  return std::move(shared->addresses);
}

util::Result<std::vector<Address>> addresses_of(const std::string& host, std::uint16_t port,
                                                Deadline deadline) {
  Address literal;
  if (literal_address(host, port, literal)) return std::vector<Address>{literal};
  return lookup(host, port, deadline);
}

util::Result<util::UniqueFd> connect_one(const Address& address, Deadline deadline) {
  util::UniqueFd fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return util::os_error();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) != 0) {
    if (errno != EINPROGRESS) return util::os_error();
    if (auto ready = wait_for(fd.get(), POLLOUT, deadline); !ready) return std::move(ready).error();
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return util::os_error();
    if (error != 0) return util::os_error(error);
  }
  // The request goes out in one or two writes; nothing is gained by waiting to fill a segment.
  const int yes = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

}  // namespace

util::Result<std::size_t> Socket::read_some(std::span<char> out, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::os_error();
    if (auto ready = wait_for(fd_.get(), POLLIN, deadline); !ready) return std::move(ready).error();
  }
}

util::Result<void> Socket::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE,
    // which by default would end the process. A send may take only part of the bytes; the loop
    // goes on with the rest, so after a failure some may already be out.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::os_error();
    if (auto ready = wait_for(fd_.get(), POLLOUT, deadline); !ready) return ready;
  }
  return {};
}

std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool is_ip_literal(std::string_view host) {
  Address ignored;
  return literal_address(std::string(host), 0, ignored);
}

util::Result<std::vector<IpAddress>> resolve(const std::string& host, Deadline deadline) {
  auto addresses = addresses_of(host, 0, deadline);
  if (!addresses) return std::move(addresses).error();
  std::vector<IpAddress> found;
  for (const Address& address : *addresses) {
    IpAddress ip;
    if (address.storage.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
      std::memcpy(ip.bytes.data(), &v4->sin_addr, 4);
    } else if (address.storage.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &v6->sin6_addr, 16);
    } else {
      continue;
    }
    found.push_back(ip);
  }
  if (found.empty()) return util::Error{"no address: " + host};
  return found;
}

util::Result<std::unique_ptr<Stream>> connect_tcp(const std::string& host, std::uint16_t port,
                                                  Deadline deadline) {
  auto addresses = addresses_of(host, port, deadline);
  if (!addresses) return std::move(addresses).error();
  util::Error last{"no address"};
  for (const Address& address : *addresses) {
    auto fd = connect_one(address, deadline);
    if (fd) return std::unique_ptr<Stream>(std::make_unique<Socket>(std::move(*fd)));
    last = std::move(fd).error();
  }
  return last;
}

}  // namespace client::net
