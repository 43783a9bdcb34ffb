/*
 * Opens TCP connections under a deadline and moves bytes over them. connect_tcp turns a host into
 * addresses (a literal, loopback, or getaddrinfo on a separate thread), alternates their families
 * and hands them to race, which staggers non-blocking connects and keeps a socket that succeeds.
 * Socket then tries each read or send first and polls only when the kernel would block. Deadlines
 * are absolute times, so the steps share one rather than each getting a fresh limit. Literals are
 * parsed here, which lets them skip the lookup.
 */
#include "http/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "http/trace.hpp"
#include "util/text.hpp"

namespace http::net {

namespace {

util::Error timed_out() {
  return util::Error{"timed out", ETIMEDOUT};
}

// Waits until `fd` is ready for `events` or the deadline passes.
util::Result<void> wait_for(int fd, short events, Deadline deadline) {
  for (;;) {
    // Rounding up matters: with 0.3 ms left, rounding down would give 0 and report a timeout too
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timed_out();
    pollfd p{fd, events, 0};
    // The cap keeps the value within an int. A wait that ends at the cap returns 0 and the loop
    // measures the remaining time again.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    // Errors and hang-ups also count as ready; the caller's next read or send then reports them.
    if (ready > 0) return {};
    if (ready < 0 && errno != EINTR) return util::os_error();
  }
}

bool from_sockaddr(const sockaddr* address, IpAddress& out) {
  // Clearing first leaves the scope and the 12 unused bytes at zero for an IPv4 address. Families
  // other than the two IP ones return false, and the resolver skips them.
  out = IpAddress{};
  if (address->sa_family == AF_INET) {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    return true;
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
  out.v6 = true;
  std::memcpy(out.bytes.data(), &v6->sin6_addr, 16);
  out.scope = v6->sin6_scope_id;
  return true;
}

// An address and port, ready for connect().
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
};

// Builds the structure of the right family and copies it into storage large enough for either. The
// size must match the family, since connect() is given it as the length.
SocketAddress to_sockaddr(const IpAddress& ip, std::uint16_t port) {
  SocketAddress out;
  if (ip.v6) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = ip.scope;
    std::memcpy(&v6.sin6_addr, ip.bytes.data(), 16);
    std::memcpy(&out.storage, &v6, sizeof v6);
    out.size = sizeof v6;
  } else {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    std::memcpy(&v4.sin_addr, ip.bytes.data(), 4);
    std::memcpy(&out.storage, &v4, sizeof v4);
    out.size = sizeof v4;
  }
  return out;
}

// What the resolving thread hands back. Its pipe's write end is the thread's, written once
// when the answer is in; whichever side lets go last frees it.
struct Lookup {
  std::string host;
  util::UniqueFd ready_read, ready_write;
  // Publishes status and addresses: the thread writes them before setting this, and the waiting
  // side reads them only after seeing it set.
  std::atomic<bool> done{false};
  int status = 0;
  std::vector<IpAddress> addresses;
};

void* resolve_on_thread(void* arg) {
  // Takes over the reference passed on the heap, then the emptied holder is deleted. This
  // reference keeps the Lookup alive if the waiting side has already given up.
  const std::shared_ptr<Lookup> lookup(std::move(*static_cast<std::shared_ptr<Lookup>*>(arg)));
  delete static_cast<std::shared_ptr<Lookup>*>(arg);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  lookup->status = ::getaddrinfo(lookup->host.c_str(), nullptr, &hints, &found);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IpAddress address;
    if (from_sockaddr(a->ai_addr, address)) lookup->addresses.push_back(address);
  }
  if (found != nullptr) ::freeaddrinfo(found);
  // Set before the pipe closes. In the other order the waiting side could wake, find this still
  // false and spin on a pipe that stays ready.
  lookup->done.store(true, std::memory_order_release);
  lookup->ready_write.reset();  // the reader sees the end of the pipe
  return nullptr;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own, which says it is done
// by closing a pipe that this thread polls until the deadline; when the deadline passes first,
// the thread is left to finish alone and its answer is dropped.
util::Result<std::vector<IpAddress>> lookup(const std::string& host, Deadline deadline) {
  auto shared = std::make_shared<Lookup>();
  shared->host = host;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return util::os_error();
  shared->ready_read.reset(ends[0]);
  shared->ready_write.reset(ends[1]);
  // A thread takes a plain pointer, so a second reference travels in a heap object that the thread
  // deletes.
  auto* handed = new std::shared_ptr<Lookup>(shared);
  pthread_t thread;
  if (const int error = ::pthread_create(&thread, nullptr, resolve_on_thread, handed); error != 0) {
    // No thread started, so nobody else will free the holder.
    delete handed;
    throw std::runtime_error("the HTTP client cannot be set up: no thread: " +
                             util::os_error_text(error));
  }
  ::pthread_detach(thread);
  // The flag decides, not the pipe: an answer that is already in skips the poll altogether.
  while (!shared->done.load(std::memory_order_acquire)) {
    if (auto ready = wait_for(shared->ready_read.get(), POLLIN, deadline); !ready) {
      return timed_out();
    }
  }
  if (shared->status != 0 || shared->addresses.empty()) {
    // The code is getaddrinfo's status (gai_strerror words it), 0 for a name with no address.
    return util::Error{"name not resolved: " + host, shared->status};
  }
  // The thread no longer touches the list once done is set, so it can be moved out instead of
  // copied.
  return std::move(shared->addresses);
}

// Starts a non-blocking connect: the socket, and whether it is connected already.
util::Result<std::pair<util::UniqueFd, bool>> start_connect(const IpAddress& ip,
                                                            std::uint16_t port) {
  const SocketAddress address = to_sockaddr(ip, port);
  util::UniqueFd fd(
      ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return util::os_error();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size) == 0) {
    return std::pair{std::move(fd), true};
  }
  // EINPROGRESS is the normal course for a non-blocking connect. The outcome is known later, when
  // the socket turns writable and attempt_error reads it.
  if (errno != EINPROGRESS) return util::os_error();
  return std::pair{std::move(fd), false};
}

// One attempt in flight: its socket, which address, and since when (for an observer).
struct Live {
  util::UniqueFd fd;
  std::size_t address;
  Clock::time_point started;
};

// Waits until one of the attempts finishes or `until` passes: the indexes of those finished.
util::Result<std::vector<std::size_t>> wait_any(const std::vector<Live>& attempts, Deadline until) {
  std::vector<pollfd> polled;
  polled.reserve(attempts.size());
  for (const Live& attempt : attempts) polled.push_back(pollfd{attempt.fd.get(), POLLOUT, 0});
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  // A moment already past becomes 0, which makes poll look once without waiting; a negative
  // timeout would make it wait without end.
  const int timeout = static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
  std::vector<std::size_t> finished;
  const int ready = ::poll(polled.data(), polled.size(), timeout);
  // An interrupted poll returns an empty list, and race simply goes round again with fresh times.
  if (ready < 0 && errno != EINTR) return util::os_error();
  for (std::size_t i = 0; ready > 0 && i < polled.size(); ++i) {
    // A failed connect sets error flags rather than plain writability, so any flag counts as
    // finished.
    if (polled[i].revents != 0) finished.push_back(i);
  }
  return finished;
}

// How a finished attempt ended: 0 when it connected, else its error number.
int attempt_error(int fd) {
  // poll says only that the connect ended; SO_ERROR tells how. If the query itself fails, its
  // errno stands in for the result.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
  return error;
}

// Tells the observer, if any, how the attempts that are still live ended.
void report_rest(trace::Observer* observer, const std::vector<Live>& live,
                 const std::vector<IpAddress>& addresses, std::uint16_t port,
                 trace::Attempt outcome) {
  if (observer == nullptr) return;
  for (const Live& attempt : live) {
    observer->attempt(addresses[attempt.address], port, outcome, 0, Clock::now() - attempt.started);
  }
}

// The racing of connect_any; the winner's socket.
util::Result<util::UniqueFd> race(const std::vector<IpAddress>& addresses, std::uint16_t port,
                                  Deadline deadline, trace::Observer* observer) {
  std::vector<Live> live;  // attempts in progress; the losers close with it
  std::size_t next = 0;
  Deadline next_start = Clock::now();
  // What an empty address list returns; otherwise replaced by each failure in turn, so the caller
  // gets the latest one.
  util::Error last{"no address"};
  const auto ended = [&](std::size_t address, Clock::time_point started, trace::Attempt outcome,
                         int error) {
    if (observer != nullptr) {
      observer->attempt(addresses[address], port, outcome, error, Clock::now() - started);
    }
  };
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      report_rest(observer, live, addresses, port, trace::Attempt::NoAnswer);
      return timed_out();
    }
    // Starts an address when nothing is in flight or the delay since the last start has passed. An
    // attempt that fails on the spot leaves this condition true, so the next address follows
    // without a wait.
    if (next < addresses.size() && (live.empty() || now >= next_start)) {
      const std::size_t index = next++;
      auto started = start_connect(addresses[index], port);
      if (!started) {
        ended(index, now, trace::Attempt::Failed, started.error().code);
        last = std::move(started).error();
      } else if (started->second) {
        ended(index, now, trace::Attempt::Connected, 0);
        report_rest(observer, live, addresses, port, trace::Attempt::Abandoned);
        return std::move(started->first);
      } else {
        live.push_back(Live{std::move(started->first), index, now});
        next_start = now + kAttemptDelay;
      }
      // Goes back to check the deadline and whether another start is due before waiting.
      continue;
    }
    // Each address has been tried and has failed.
    if (live.empty()) return last;
    auto finished =
        wait_any(live, next < addresses.size() ? std::min(next_start, deadline) : deadline);
    if (!finished) return std::move(finished).error();
    // Back to front, because erasing shifts later entries: with 0 and 2 finished, erasing 0 first
    // would move the other to index 1.
    for (auto i = finished->rbegin(); i != finished->rend(); ++i) {
      Live attempt = std::move(live[*i]);
      // Removed before its result is known, so report_rest covers only the other attempts and the
      // winner is not reported as abandoned.
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(*i));
      const int error = attempt_error(attempt.fd.get());
      if (error == 0) {
        ended(attempt.address, attempt.started, trace::Attempt::Connected, 0);
        report_rest(observer, live, addresses, port, trace::Attempt::Abandoned);
        return std::move(attempt.fd);
      }
      ended(attempt.address, attempt.started, trace::Attempt::Failed, error);
      last = util::os_error(error);
      // The time was taken before the wait, so it is already past in the next round.
      next_start = now;  // a failed attempt lets the next one start at once
    }
  }
}

}  // namespace

// Reads before waiting, so data that has already arrived is returned even when the deadline is
// over. For a non-empty span, 0 means the peer closed its side.
util::Result<std::size_t> Socket::read_some(std::span<char> out, Deadline deadline) {
  for (;;) {
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return util::os_error();
    if (auto ready = wait_for(fd_.get(), POLLIN, deadline); !ready) return std::move(ready).error();
  }
}

util::Result<void> Socket::write_all(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a signal
    // that ends the process by default.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      // The kernel may take only part: if 600 of 1000 bytes go out, the loop continues with the
      // last 400.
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

// Accepts "localhost" and names under it, in either letter case and with one trailing dot.
// "a.localhost." passes, while "mylocalhost" fails because the character before the suffix is not
// a dot.
bool is_localhost_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kLocalhost = "localhost";
  return host.size() >= kLocalhost.size() &&
         util::ascii_iequals(host.substr(host.size() - kLocalhost.size()), kLocalhost) &&
         (host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.');
}

namespace {

// Dotted-decimal IPv4 in [begin, end), as inet_pton reads it: four parts of 0 to 255, none
// with a leading zero.
bool parse_ipv4(const char* begin, const char* end, unsigned char* out) {
  unsigned parts = 0;
  unsigned value = 0;
  unsigned digits = 0;
  for (const char* p = begin; p != end; ++p) {
    if (*p >= '0' && *p <= '9') {
      // A digit after a lone zero is a leading zero: "0" passes, "01" fails.
      if (digits > 0 && value == 0) return false;
      value = value * 10 + static_cast<unsigned>(*p - '0');
      // Checked at each digit, so a long run of digits stops early and cannot overflow.
      if (value > 255) return false;
      ++digits;
    } else if (*p == '.' && digits > 0 && parts < 3) {
      out[parts++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
    } else {
      return false;
    }
  }
  // Three dots must have been stored and a digit must follow the last one: "1.2.3" and "1.2.3."
  // both fail.
  if (parts != 3 || digits == 0) return false;
  out[3] = static_cast<unsigned char>(value);
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// IPv6 text in [begin, end) (RFC 4291 §2.2: groups of up to four hex digits, one "::", a
// dotted IPv4 tail), as inet_pton reads it.
bool parse_ipv6(const char* begin, const char* end, unsigned char* out) {
  // Filled locally and copied out at the end, so a failed parse leaves the caller's bytes as they
  // were.
  unsigned char bytes[16] = {};
  std::size_t filled = 0;
  std::optional<std::size_t> gap;  // where "::" stands
  const char* p = begin;
  if (p == end) return false;
  // A leading colon must begin "::". It leaves p on the second colon, which the loop then takes as
  // the gap.
  if (*p == ':' && (++p == end || *p != ':')) return false;
  const char* group = p;
  unsigned value = 0;
  unsigned digits = 0;
  while (p != end) {
    const char c = *p++;
    if (const int digit = hex_value(c); digit >= 0) {
      if (digits == 4) return false;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
      continue;
    }
    if (c == ':') {
      // Remembers where the next group starts, since a dot later on means that group has to be
      // read again as decimal.
      group = p;
      if (digits == 0) {
        if (gap) return false;
        gap = filled;
        continue;
      }
      // A single colon at the end, as in "1:", is refused, and so is a group with no room left in
      // the 16 bytes.
      if (p == end || filled + 2 > 16) return false;
      bytes[filled++] = static_cast<unsigned char>(value >> 8);
      bytes[filled++] = static_cast<unsigned char>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (c == '.' && filled + 4 <= 16 && parse_ipv4(group, end, bytes + filled)) {
      filled += 4;
      digits = 0;
      break;
    }
    return false;
  }
  // The last group has no colon after it, so it is stored here.
  if (digits > 0) {
    if (filled + 2 > 16) return false;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value);
  }
  if (gap) {
    if (filled == 16) return false;  // "::" would stand for no group at all
    const std::size_t tail = filled - *gap;
    // Moves the groups after "::" to the end and zeroes the space between. "1::2" has 4 bytes
    // filled and its gap at 2, so 2 bytes move to 14 and the 12 from 2 on become zero.
    std::memmove(bytes + 16 - tail, bytes + *gap, tail);
    std::memset(bytes + *gap, 0, 16 - tail - *gap);
    filled = 16;
  }
  if (filled != 16) return false;
  std::memcpy(out, bytes, 16);
  return true;
}

}  // namespace

std::optional<IpAddress> ip_literal(std::string_view host) {
  IpAddress address;
  const char* begin = host.data();
  const char* end = begin + host.size();
  if (parse_ipv4(begin, end, address.bytes.data())) return address;
  address.v6 = true;
  // A failed IPv4 attempt may have left some bytes behind; a successful IPv6 parse overwrites all
  // 16.
  if (parse_ipv6(begin, end, address.bytes.data())) return address;
  return std::nullopt;
}

bool is_ip_literal(std::string_view host) {
  return ip_literal(host).has_value();
}

util::Result<std::vector<IpAddress>> resolve(const std::string& host, Deadline deadline) {
  if (const auto literal = ip_literal(host)) return std::vector<IpAddress>{*literal};
  // Localhost names get the two loopback addresses, IPv4 first, whatever the system's resolver
  // would answer.
  if (is_localhost_name(host)) {
    IpAddress v6{true, {}, 0};
    v6.bytes[15] = 1;
    return std::vector<IpAddress>{IpAddress{false, {127, 0, 0, 1}, 0}, v6};
  }
  return lookup(host, deadline);
}

// The family of the first address leads and the two take turns, each keeping its own order: v6 a,
// v6 b, v4 c becomes a, c, b. If one family is unreachable, race then soon tries the other.
std::vector<IpAddress> connection_order(std::vector<IpAddress> addresses) {
  if (addresses.empty()) return addresses;
  std::vector<IpAddress> first;
  std::vector<IpAddress> second;
  for (const IpAddress& address : addresses) {
    (address.v6 == addresses.front().v6 ? first : second).push_back(address);
  }
  std::vector<IpAddress> ordered;
  ordered.reserve(addresses.size());
  for (std::size_t i = 0; i < first.size() || i < second.size(); ++i) {
    if (i < first.size()) ordered.push_back(first[i]);
    if (i < second.size()) ordered.push_back(second[i]);
  }
  return ordered;
}

util::Result<std::unique_ptr<Stream>> connect_any(const std::vector<IpAddress>& addresses,
                                                  std::uint16_t port, Deadline deadline,
                                                  trace::Observer* observer) {
  auto fd = race(addresses, port, deadline, observer);
  if (!fd) return std::move(fd).error();
  // The request goes out in one or two writes; nothing is gained by waiting to fill a segment.
  const int yes = 1;
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return std::unique_ptr<Stream>(std::make_unique<Socket>(std::move(*fd)));
}

util::Result<std::unique_ptr<Stream>> connect_tcp(const std::string& host, std::uint16_t port,
                                                  Deadline deadline, trace::Observer* observer) {
  const auto started = observer != nullptr ? Clock::now() : Clock::time_point();
  if (observer != nullptr) observer->waiting(trace::Wait::Resolve, host, deadline - started);
  auto addresses = resolve(host, deadline);
  if (observer != nullptr) {
    // Told of failures as well as successes, and before the list is moved into connection_order
    // below.
    observer->resolved(host, addresses, Clock::now() - started);
    if (addresses) observer->waiting(trace::Wait::Connect, host, deadline - Clock::now());
  }
  if (!addresses) return std::move(addresses).error();
  return connect_any(connection_order(std::move(*addresses)), port, deadline, observer);
}

}  // namespace http::net
