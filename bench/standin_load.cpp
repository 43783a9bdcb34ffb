// A small load driver for the stand-in service: CLIENTS threads each send REQUESTS
// `POST /watch/api/start` requests with one account's key, a fresh connection per request as
// tervalin makes them, and the driver prints the requests per second it sustained and the
// p50 and p99 latencies.
//
//   standin_load PORT [CLIENTS] [REQUESTS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sends one request on a new connection and returns the whole reply ("" on failure).
std::string send_request(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string reply;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the whole driver. A short send counts as a failure too and leaves the reply empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    ssize_t n;
    // Reads until the peer closes and never looks at Content-Length, so it depends on the
    // Connection: close header that watch_request sends.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// The client and index make each watch name distinct: client 3, index 7 gives load-3-7. An empty
// key leaves the Authorization header out, which is how main asks for a new account.
std::string watch_request(const std::string& key, int client, int index) {
  const std::string body =
      R"({"auth_mode":"api_key_only","contact_email":null,"expected_text":null,)"
      R"("interval_seconds":60,"mode":"http","target_url":"https://shop.example/item",)"
      R"("watch_name":"load-)" +
      std::to_string(client) + "-" + std::to_string(index) + R"(","webhook_url":null})";
  std::string request =
      "POST /watch/api/start HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return request;
}

// Picks the nearest rank and does not interpolate. The values must be in ascending order and there
// must be at least one, since size() - 1 wraps around at zero. With 1600 values, p 0.99 gives
// 1583.01 + 0.5, cut to index 1583.
double percentile(std::vector<double>& sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: standin_load PORT [CLIENTS] [REQUESTS]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 200;

  // One account for all clients, made by a first request without a key.
  const std::string first = send_request(port, watch_request("", -1, 0));
  const auto at = first.find("\"token\": \"");
  // rfind with position 0 tests only the start of the reply, so this is a prefix check on the
  // status line.
  if (first.rfind("HTTP/1.1 201", 0) != 0 || at == std::string::npos) {
    std::fprintf(stderr, "standin_load: no account: %s\n", first.substr(0, 200).c_str());
    return 1;
  }
  // The searched text is 10 characters long, so the key starts at at + 10 and runs to the next
  // quote. With at 50 and that quote at 72, the length is 72 - 50 - 10 = 12.
  const std::string key = first.substr(at + 10, first.find('"', at + 10) - at - 10);

  // Both outer vectors get their full size before any thread starts, and each thread touches only
  // its own slot, so no lock is needed.
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  std::vector<int> failures(static_cast<std::size_t>(clients), 0);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // c is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, c] {
      auto& mine = latencies[static_cast<std::size_t>(c)];
      for (int r = 0; r < requests; ++r) {
        const auto sent = Clock::now();
        const std::string reply = send_request(port, watch_request(key, c, r));
        // The time covers building the request, connecting and reading the whole reply. Failed
        // requests are recorded as well, so they count in the rate and the percentiles.
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (reply.rfind("HTTP/1.1 200", 0) != 0) ++failures[static_cast<std::size_t>(c)];
      }
    });
  }
  // The results may be read only after the joins, and the elapsed time therefore runs until the
  // slowest client is done.
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  int failed = 0;
  for (int c = 0; c < clients; ++c) {
    all.insert(all.end(), latencies[static_cast<std::size_t>(c)].begin(),
               latencies[static_cast<std::size_t>(c)].end());
    failed += failures[static_cast<std::size_t>(c)];
  }
  // percentile relies on this order.
  std::sort(all.begin(), all.end());
  std::printf("%d clients x %d requests: %.0f requests/s, p50 %.2f ms, p99 %.2f ms, %d failed\n",
              clients, requests, static_cast<double>(all.size()) / seconds, percentile(all, 0.50),
              percentile(all, 0.99), failed);
  return failed == 0 ? 0 : 1;
}
