// The stand-in's server loop with short limits: late requests, and the cap on waiting
// connections.
#include "standin/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A server on a thread of its own, stopped and joined on destruction.
struct Running {
  explicit Running(standin::ServerLimits limits) : server(api, limits) {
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
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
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

}  // namespace
