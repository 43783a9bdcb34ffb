// The stand-in's HTTP/1.1 server: one thread, one event loop, bounded in every way a client
// controls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "standin/api.hpp"
#include "util/file.hpp"
#include "util/result.hpp"

namespace standin {

struct ServerLimits {
  // A request head larger than this is answered with 431, a body larger than kMaxBody with
  // 413, without reading the rest.
  std::size_t head_bytes = std::size_t{16} * 1024;
  // A head must arrive within this time of the connection's start (or of the previous reply),
  // and a body within this time of its head; else the connection is answered 408 and closed.
  std::chrono::milliseconds head_time{10'000};
  std::chrono::milliseconds body_time{30'000};
  // At most this many connections wait for a request to complete; beyond that, the one that
  // has waited longest is closed to make room.
  std::size_t waiting_connections = 512;
  // A reply must be taken by the client within this time of being queued; else the connection
  // is closed, and its reply's memory freed.
  std::chrono::milliseconds send_time{10'000};
  // Replies queued for clients that read slowly or not at all hold at most this many bytes in
  // all; past it, the connections whose replies have waited longest are closed to make room.
  // (A connection queues one reply at a time: a request sent behind it is read once the reply
  // is out.)
  std::size_t queued_bytes = std::size_t{64} << 20;
  // The kernel's send buffer of each connection (SO_SNDBUF), 0 for the system's own, which
  // grows with the window: a test that needs replies to wait in the queue sets it small.
  int socket_send_buffer = 0;
};

// Serves `api` on 127.0.0.1 over HTTP/1.1 with keep-alive, from an epoll loop on the calling
// thread: no client, however slow, holds up another. Requests that complete in one turn of the
// loop are answered as one batch (their changes share one commit).
class Server {
 public:
  explicit Server(Api& api, ServerLimits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server();

  // Listens on 127.0.0.1:port (0 for a free port) with a backlog of SOMAXCONN; the port.
  util::Result<std::uint16_t> listen(std::uint16_t port);
  // Serves until stop() is called.
  void run();
  // Makes run() return; safe to call from a signal handler or another thread.
  void stop();

 private:
  struct Loop;
  Api& api_;
  ServerLimits limits_;
  util::UniqueFd listener_;
  util::UniqueFd stop_event_;
};

}  // namespace standin
