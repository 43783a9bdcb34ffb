// The stand-in's server loop with short limits: late requests, the cap on waiting
// connections, and replies that clients do not read.
#include "standin/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "standin/state.hpp"
#include "support/acceptor.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// A server on a thread of its own, stopped and joined on destruction.
struct Running {
  explicit Running(standin::ServerLimits limits, standin::Api service = standin::Api())
      : api(std::move(service)), server(api, limits) {
    const auto bound = server.listen(0);
    port = bound ? *bound : 0;
    thread = std::thread([this] { server.run(); });
  }
  ~Running() {
    server.stop();
    thread.join();
  }
  standin::Api api;
  standin::Server server;
  std::uint16_t port = 0;
  std::thread thread;
};

int connect_to(std::uint16_t port) {
  const int fd = test_support::connect_loopback(port);
  EXPECT_GE(fd, 0);
  return fd;
}

// Everything the server sends until it closes the connection, or until one whole reply with a
// Content-Length has arrived.
std::string read_to_end_or_first_reply(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    const auto field = text.find("Content-Length: ");
    const auto body = text.find("\r\n\r\n");
    if (field != std::string::npos && body != std::string::npos &&
        text.size() - body - 4 >= std::stoul(text.substr(field + 16))) {
      break;
    }
  }
  return text;
}

// Everything the server sends until it closes the connection.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
    text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

// A head that stops halfway is answered 408 once its time is up; a connection that never sent
// a byte is closed without a word.
TEST(StandinServer, LateRequestsAreAnswered408OrClosed) {
  Running running({.head_time = 300ms, .body_time = 300ms});
  ASSERT_NE(running.port, 0);
  const int half = connect_to(running.port);
  const std::string start = "GET /watch/api/account HTTP/1.1\r\nHost: x\r\n";
  ::send(half, start.data(), start.size(), MSG_NOSIGNAL);
  const int silent = connect_to(running.port);
  const int body = connect_to(running.port);
  const std::string promise =
      "POST /watch/api/start HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{";
  ::send(body, promise.data(), promise.size(), MSG_NOSIGNAL);
  const std::string late = read_to_end(half);
  EXPECT_EQ(late.rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << late;
  EXPECT_NE(late.find("\"error\": \"request_timeout\""), std::string::npos);
  EXPECT_EQ(read_to_end(silent), "");
  EXPECT_EQ(read_to_end(body).rfind("HTTP/1.1 408 ", 0), 0u);
  for (const int fd : {half, silent, body}) ::close(fd);
}

// Past the cap on connections that wait for their request, the one that has waited longest
// goes, so that a new client is always served.
TEST(StandinServer, TheLongestWaitingConnectionMakesRoom) {
  Running running({.waiting_connections = 8});
  ASSERT_NE(running.port, 0);
  std::vector<int> waiting;
  for (int k = 0; k < 8; ++k) waiting.push_back(connect_to(running.port));
  const int probe = connect_to(running.port);
  const std::string request = "GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ::send(probe, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_to_end(probe).rfind("HTTP/1.1 404 ", 0), 0u);
  EXPECT_EQ(read_to_end(waiting.front()), "");  // closed to make room
  for (const int fd : waiting) ::close(fd);
  ::close(probe);
}

// A service whose account "acct_1" (key "tv_key") lists enough watches for a reply of about
// 8 MB, more than the kernel's socket buffers take.
standin::Api large_account(const std::string& path) {
  std::string text = R"({"accounts":{"acct_1":{"key_sha256":")" + standin::sha256_hex("tv_key") +
                     R"(","qa_runs":[],"watches":[)";
  for (int k = 1; k <= 20000; ++k) {
    if (k > 1) text += ",";
    text += R"({"id":"w_)" + std::to_string(k) + R"(","status":"scheduled","target_url":")" +
            std::string(300, 'u') + "\"}";
  }
  text += R"(]}},"next_id":20001})";
  test_support::write_file(path, text);
  auto state = standin::State::open(path);
  EXPECT_TRUE(state) << state.error().message;
  return standin::Api(std::move(*state));
}

// A connection that asks for the large listing, with a small receive window unless `window`
// says otherwise (0: the system's own).
int silent_reader(std::uint16_t port, int window = 4096) {
  const int fd = test_support::connect_loopback(port, 20, window);
  EXPECT_GE(fd, 0);
  const std::string request =
      "GET /watch/api/account HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tv_key\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  return fd;
}

// Whether the server's end of the connection `client` has left ESTABLISHED within 30 s: the
// kernel's table of TCP sockets says it, while the FIN still waits behind unread data.
bool closed_by_server(std::uint16_t server_port, int client) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &size) != 0) return false;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, ":%04X %08X:%04X ", server_port, 0x0100007FU,
                ntohs(local.sin_port));
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream table("/proc/net/tcp");
    bool established = false;
    for (std::string line; std::getline(table, line);) {
      const auto at = line.find(wanted);
      if (at != std::string::npos)
        established = line.compare(at + std::strlen(wanted), 2, "01") == 0;
    }
    if (!established) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The reply's Content-Length, and the bytes of body that came before the connection ended.
std::pair<std::size_t, std::size_t> announced_and_received(const std::string& reply) {
  const auto field = reply.find("Content-Length: ");
  const auto body = reply.find("\r\n\r\n");
  if (field == std::string::npos || body == std::string::npos) return {0, 0};
  return {std::stoul(reply.substr(field + 16)), reply.size() - body - 4};
}

// A client that does not take its reply within the send time is closed and its reply dropped;
// one that reads gets the whole reply.
TEST(StandinServer, SlowAReplyNotTakenInTimeIsDropped) {
  test_support::TempDir dir;
  Running running({.send_time = 2s}, large_account(dir / "state.json"));
  ASSERT_NE(running.port, 0);
  const int silent = silent_reader(running.port);
  const int reader = silent_reader(running.port, 0);
  const std::string whole = read_to_end_or_first_reply(reader);
  const auto [announced, received] = announced_and_received(whole);
  EXPECT_GT(announced, std::size_t{6} << 20);
  EXPECT_EQ(received, announced);
  // The silent client reads nothing until the stand-in has closed its side (a deadline of 30 s
  // for that); what arrived before is then all it gets.
  ASSERT_TRUE(closed_by_server(running.port, silent));
  const auto [cut_announced, cut_received] = announced_and_received(read_to_end(silent));
  EXPECT_EQ(cut_announced, announced);
  EXPECT_LT(cut_received, announced);
  for (const int fd : {silent, reader}) ::close(fd);
}

// Replies queued for clients that do not read share one budget: past it, the connection whose
// reply has waited longest is closed, long before its send time is up. The server's socket
// buffers are made small, so that the reply waits in the queue however large the system's are.
TEST(StandinServer, QueuedRepliesShareOneBudget) {
  test_support::TempDir dir;
  Running running({.send_time = 60'000ms,
                   .queued_bytes = std::size_t{2} << 20,
                   .socket_send_buffer = 64 * 1024},
                  large_account(dir / "state.json"));
  ASSERT_NE(running.port, 0);
  const int first = silent_reader(running.port);
  // The first reply is queued (its first bytes are here) before the second request is sent.
  pollfd arrived{first, POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 20'000), 1);
  const int second = silent_reader(running.port);
  const auto start = std::chrono::steady_clock::now();
  const auto [announced, received] = announced_and_received(read_to_end(first));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_GT(announced, std::size_t{6} << 20);
  EXPECT_LT(received, announced);
  ::close(first);
  ::close(second);
}

}  // namespace
