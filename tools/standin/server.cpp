#include "standin/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "json/write.hpp"

namespace standin {

namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Bytes a connection may hold back unparsed inside a body (a chunk-size line, trailers).
constexpr std::size_t kHeldBackLimit = std::size_t{64} * 1024;

// A status without a case here goes out with the text of 500, so a new status needs its own line.
const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Internal Server Error";
  }
}

// The reply on the wire: one JSON document (pretty, as the service writes it).
std::string render(const Reply& reply, bool head_only, bool close) {
  const std::string body = json::to_text(reply.body, json::Style::Pretty);
  std::string out =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n";
  if (!reply.allow.empty()) out += "Allow: " + reply.allow + "\r\n";
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  // A HEAD reply keeps the Content-Length of the body it leaves out. If the bytes were sent, the
  // client would read them as the start of the next reply.
  if (!head_only) out += body;
  return out;
}

// A request body is framed by its content-length or by the chunked coding alone: any other
// transfer-encoding ("xchunked", "chunked, identity", a second field) would be read differently
// by the parser and by a peer in front of it, so such a request is refused.
bool framed_as_we_read_it(const http::request<http::string_body>& head) {
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  if (std::next(first) != last) return false;
  return boost::beast::iequals(first->value(), "chunked");
}

// Draining: a reply went out before its request was read whole; what the client still sends
// is read and dropped for a moment, so that closing does not reset the connection under the
// reply before the client has read it.
enum class Phase { Head, Body, Ready, Writing, Draining, Closed };

// The longest a connection stays in Draining. flush() sets the deadline from it, and expire() then
// closes without another reply.
constexpr std::chrono::milliseconds kDrainTime{2000};

struct Connection {
  util::UniqueFd fd;
  std::optional<http::request_parser<http::string_body>> parser;
  std::string in;   // read, not yet taken by the parser
  std::string out;  // to send, from out_at on
  std::size_t out_at = 0;
  std::size_t held = 0;  // the memory `out` holds, as counted in Loop::queued
  Phase phase = Phase::Head;
  Clock::time_point deadline;
  Clock::time_point waiting_since;
  Clock::time_point queued_since;  // of the reply being sent
  bool close_after = false;
  bool read_whole = false;  // the request was read to its end
  bool head_only = false;
  Request request;
};

}  // namespace

struct Server::Loop {
  Server& server;
  util::UniqueFd epoll;
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  std::size_t queued = 0;  // memory of replies waiting to be sent, over all connections
  // While a batch is answered, a connection whose reply is out waits for the batch's end
  // before it reads its next request: the service may still hold the request it answered.
  bool answering = false;

  // Counts again the memory that the connection's queued bytes hold.
  void recount(Connection& c) {
    queued -= c.held;
    c.held = c.out.empty() ? 0 : c.out.capacity();
    queued += c.held;
  }

  // What is sent goes: all of it at once when the reply is out, else, once the rest is a small
  // part of what the buffer holds, by moving the rest into a buffer of its own size.
  void consume(Connection& c, std::size_t n) {
    c.out_at += n;
    if (c.out_at == c.out.size()) {
      std::string().swap(c.out);
      c.out_at = 0;
    } else if ((c.out.size() - c.out_at) * 2 < c.out.capacity()) {
      c.out = c.out.substr(c.out_at);
      c.out_at = 0;
    } else {
      return;
    }
    recount(c);
  }

  // Replaces the whole event mask and adds nothing to it: asking for EPOLLOUT stops reading.
  // Nothing is lost by that, since bytes left in the socket are reported again once EPOLLIN is
  // back.
  void watch(Connection& c, std::uint32_t events) {
    epoll_event event{events, {}};
    event.data.fd = c.fd.get();
    ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, c.fd.get(), &event);
  }

  // Ends the connection; it is dropped at the end of the loop's turn, so that no caller is left
  // holding a dead one, and its descriptor's number is not reused before.
  void close(Connection& c) {
    if (c.phase == Phase::Closed) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, c.fd.get(), nullptr);
    c.phase = Phase::Closed;
    std::string().swap(c.out);
    c.out_at = 0;
    recount(c);
  }

  // Queues a reply's bytes on the connection, within the budget of all queued replies: the
  // connections whose replies have waited longest make room.
  void queue(Connection& c, std::string bytes) {
    while (queued + bytes.size() > server.limits_.queued_bytes) {
      Connection* oldest = nullptr;
      for (auto& [fd, other] : connections) {
        if (other.get() != &c && other->phase == Phase::Writing && !other->out.empty() &&
            (oldest == nullptr || other->queued_since < oldest->queued_since)) {
          oldest = other.get();
        }
      }
      if (oldest == nullptr) break;  // this reply alone: it is sent, whatever its size
      close(*oldest);
    }
    if (c.out.empty()) {
      c.queued_since = Clock::now();
      c.out = std::move(bytes);
    } else {
      c.out += bytes;
    }
    recount(c);
  }

  void drop_closed() {
    std::erase_if(connections,
                  [](const auto& entry) { return entry.second->phase == Phase::Closed; });
  }

  // Ready for the next request: a fresh parser and the head's deadline.
  void expect_request(Connection& c, Clock::time_point now) {
    // A Beast parser reads a single message, so each request gets a new one. `in` is not cleared
    // here, because it may already hold the start of the next request.
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(server.limits_.head_bytes));
    c.parser->body_limit(kMaxBody);
    c.phase = Phase::Head;
    c.deadline = now + server.limits_.head_time;
    c.waiting_since = now;
    c.read_whole = false;
    c.request = Request{};
  }

  std::size_t waiting() const {
    return static_cast<std::size_t>(
        std::count_if(connections.begin(), connections.end(), [](const auto& entry) {
          return entry.second->phase == Phase::Head || entry.second->phase == Phase::Body;
        }));
  }

  // Closes the connection that has waited longest for its request to complete.
  void evict_oldest_waiting() {
    Connection* oldest = nullptr;
    for (auto& [fd, c] : connections) {
      if ((c->phase == Phase::Head || c->phase == Phase::Body) &&
          (oldest == nullptr || c->waiting_since < oldest->waiting_since)) {
        oldest = c.get();
      }
    }
    if (oldest != nullptr) close(*oldest);
  }

  void accept_all() {
    for (;;) {
      const int fd =
          ::accept4(server.listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR) continue;
        if ((errno == EMFILE || errno == ENFILE) && waiting() > 0) {
          evict_oldest_waiting();
          drop_closed();
          continue;
        }
        return;
      }
      if (waiting() >= server.limits_.waiting_connections) evict_oldest_waiting();
      const int yes = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      if (const int size = server.limits_.socket_send_buffer; size > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
      }
      auto c = std::make_unique<Connection>();
      c->fd.reset(fd);
      expect_request(*c, Clock::now());
      epoll_event event{EPOLLIN | EPOLLRDHUP, {}};
      event.data.fd = fd;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
      connections.emplace(fd, std::move(c));
    }
  }

  // Answers at once, without the service, and closes after the reply.
  void refuse(Connection& c, int status, std::string_view code, std::string_view message) {
    c.close_after = true;
    queue(c, render(error_reply(status, code, message), false, true));
    c.phase = Phase::Writing;
    c.deadline = Clock::now() + server.limits_.send_time;
    flush(c);
  }

  // Gives the parser what was read; moves the phase on, or refuses a broken request.
  void parse(Connection& c) {
    boost::beast::error_code ec;
    try {
      while (!c.in.empty() && !c.parser->is_done()) {
        const std::size_t taken = c.parser->put(boost::asio::buffer(c.in.data(), c.in.size()), ec);
        c.in.erase(0, taken);
        if (ec || taken == 0) break;
      }
    } catch (const std::exception&) {
      ec = http::error::bad_value;
    }
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::header_limit)
      return refuse(c, 431, "head_too_large", "the request head is larger than 16 KiB");
    if (ec == http::error::body_limit)
      return refuse(c, 413, "payload_too_large", "the body is larger than 1 MiB");
    if (ec) return refuse(c, 400, "bad_request", "the request is not HTTP/1.1: " + ec.message());
    if (c.phase == Phase::Body && c.in.size() > kHeldBackLimit) {
      return refuse(c, 400, "bad_request", "a chunk line or the trailers are too long");
    }
    if (c.phase == Phase::Head && c.parser->is_header_done()) {
      const auto& head = c.parser->get();
      if (!framed_as_we_read_it(head)) {
        return refuse(c, 400, "bad_request", "a transfer-encoding other than chunked");
      }
      c.phase = Phase::Body;
      c.deadline = Clock::now() + server.limits_.body_time;
      const auto expect = head.find(http::field::expect);
      if (expect != head.end() && !c.parser->is_done() &&
          boost::beast::iequals(expect->value(), "100-continue")) {
        queue(c, "HTTP/1.1 100 Continue\r\n\r\n");
        flush(c);
      }
    }
    if (c.parser->is_done()) ready(c);
  }

  void ready(Connection& c) {
    // The message leaves the parser, and `target` is a view into it, so what the API needs is
    // copied or moved into c.request before the message goes out of scope.
    auto message = c.parser->release();
    const std::string_view target(message.target().data(), message.target().size());
    c.request.method = std::string(message.method_string());
    // Drops the query: "/watch/api/account?x=1" becomes "/watch/api/account". Without a '?' find()
    // gives npos and substr() takes the whole target.
    c.request.path = std::string(target.substr(0, target.find('?')));
    if (const auto found = message.find(http::field::authorization); found != message.end()) {
      c.request.authorization = std::string(found->value());
    }
    c.request.body = std::move(message.body());
    c.head_only = message.method() == http::verb::head;
    c.read_whole = true;
    c.close_after = !message.keep_alive();
    c.phase = Phase::Ready;
    // Stops reading until the reply is out. With EPOLLIN left on, bytes sent behind this request
    // would wake the loop again and again.
    watch(c, 0);
  }

  void on_readable(Connection& c) {
    char buffer[65536];
    for (;;) {
      // The phase is looked at anew in each round, because parse() may have moved it: to Ready,
      // where reading stops, or to Draining, where input is thrown away.
      if (c.phase == Phase::Draining) {
        const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        return close(c);
      }
      if (c.phase != Phase::Head && c.phase != Phase::Body) return;
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.in.append(buffer, static_cast<std::size_t>(n));
        parse(c);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return close(c);  // the end of the stream, or an error
    }
  }

  // Sends what is pending; when the reply is out, closes or waits for the next request.
  void flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n =
          ::send(c.fd.get(), c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n > 0) {
        consume(c, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        watch(c, EPOLLOUT);
        return;
      }
      return close(c);
    }
    if (c.phase != Phase::Writing) return;  // an interim 100 Continue
    if (answering) return;                  // serve_batch moves it on
    if (c.close_after && !c.read_whole) {
      ::shutdown(c.fd.get(), SHUT_WR);
      c.phase = Phase::Draining;
      c.deadline = Clock::now() + kDrainTime;
      watch(c, EPOLLIN | EPOLLRDHUP);
      return;
    }
    if (c.close_after) return close(c);
    expect_request(c, Clock::now());
    watch(c, EPOLLIN | EPOLLRDHUP);
    if (!c.in.empty()) parse(c);  // a request sent before this reply
  }

  // Answers every connection whose request is complete, as one batch; again while a reply
  // lets a request that was sent behind it complete.
  void serve_ready() {
    while (serve_batch()) {
    }
  }

  bool serve_batch() {
    std::vector<Connection*> batch;
    for (auto& [fd, c] : connections) {
      if (c->phase == Phase::Ready) batch.push_back(c.get());
    }
    if (batch.empty()) return false;
    std::vector<const Request*> requests;
    requests.reserve(batch.size());
    for (Connection* c : batch) requests.push_back(&c->request);
    // Each reply is rendered and queued as soon as it is final, and its value freed; a
    // connection takes one reply for its one request (RFC 9112 §9.3), and reads its next
    // request only when the whole batch is answered.
    answering = true;
    server.api_.handle_batch(requests, [&](std::size_t i, const Reply& reply) {
      Connection& c = *batch[i];
      if (c.phase != Phase::Ready) return;  // closed to make room for another's reply
      queue(c, render(reply, c.head_only, c.close_after));
      c.phase = Phase::Writing;
      c.deadline = Clock::now() + server.limits_.send_time;
      flush(c);
    });
    answering = false;
    for (Connection* c : batch) {
      if (c->phase == Phase::Writing && c->out.empty()) flush(*c);
    }
    return true;
  }

  // Connections whose head or body is late: answered 408 when they sent anything, else closed;
  // and those whose client has not taken its reply in time: closed.
  void expire(Clock::time_point now) {
    std::vector<int> late;
    for (auto& [fd, c] : connections) {
      if (has_deadline(*c) && now >= c->deadline) late.push_back(fd);
    }
    for (const int fd : late) {
      Connection& c = *connections.at(fd);
      if (c.phase == Phase::Writing || c.phase == Phase::Draining) {
        close(c);
        continue;
      }
      const bool started = c.phase == Phase::Body || (c.phase == Phase::Head && !c.in.empty());
      if (!started) {
        close(c);
      } else {
        refuse(c, 408, "request_timeout", "the request did not arrive in time");
      }
    }
  }

  static bool has_deadline(const Connection& c) {
    return c.phase == Phase::Head || c.phase == Phase::Body || c.phase == Phase::Draining ||
           (c.phase == Phase::Writing && !c.out.empty());
  }

  int timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& [fd, c] : connections) {
      if (has_deadline(*c) && (!next || c->deadline < *next)) next = c->deadline;
    }
    // With no deadline running, -1 lets epoll_wait() sleep until an event comes.
    if (!next) return -1;
    // Rounded up, so that 0.4 ms left gives 1 and not 0, which would spin until the deadline. A
    // deadline already past is clamped to 0, and a far one to a minute, after which the loop
    // computes it anew.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }
};

Server::Server(Api& api, ServerLimits limits) : api_(api), limits_(limits) {
  // Non-blocking, so that the write in stop() cannot hang inside a signal handler.
  stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

Server::~Server() = default;

util::Result<std::uint16_t> Server::listen(std::uint16_t port) {
  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) return util::os_error();
  const int yes = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t size = sizeof address;
  // The calls run in order and stop at the first failure, so os_error() reports that one.
  // getsockname() fills in the port really bound, which is how a request for port 0 learns its
  // number.
  if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener_.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return util::os_error();
  }
  return ntohs(address.sin_port);
}

void Server::run() {
  Loop loop{*this, util::UniqueFd(::epoll_create1(EPOLL_CLOEXEC)), {}};
  for (const int fd : {listener_.get(), stop_event_.get()}) {
    epoll_event event{EPOLLIN, {}};
    event.data.fd = fd;
    ::epoll_ctl(loop.epoll.get(), EPOLL_CTL_ADD, fd, &event);
  }
  epoll_event events[256];
  for (;;) {
    // An interrupted wait returns -1: the event loop below is skipped, and the turn goes on with
    // deadlines and ready requests.
    const int n = ::epoll_wait(loop.epoll.get(), events, 256, loop.timeout_ms(Clock::now()));
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      // Leaves at once. Destroying `loop` closes the open connections, including those still
      // waiting for a reply.
      if (fd == stop_event_.get()) return;
      if (fd == listener_.get()) {
        loop.accept_all();
        continue;
      }
      const auto found = loop.connections.find(fd);
      // An earlier event of the same turn may have closed this connection, for instance an
      // eviction in accept_all().
      if (found == loop.connections.end() || found->second->phase == Phase::Closed) continue;
      Connection& c = *found->second;
      if ((events[i].events & EPOLLOUT) != 0) {
        loop.flush(c);
      } else {
        loop.on_readable(c);
      }
    }
    // Requests completed in this turn are already Ready and have no deadline, so they cannot
    // expire here. Closed connections are dropped last, since the steps before hold references to
    // them.
    loop.expire(Clock::now());
    loop.serve_ready();
    loop.drop_closed();
  }
}

void Server::stop() {
  // Nothing reads the counter back, so it stays set: a stop() before run() makes run() return at
  // its first wait.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(stop_event_.get(), &one, sizeof one);
}

}  // namespace standin
