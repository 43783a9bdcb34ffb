/*
 * Accepts SOCKS connections for tests, records what the client asked for and relays its bytes to a
 * local server. For a descriptor from the acceptor, serve reads the version byte and picks the
 * SOCKS4 or SOCKS5 parser, which fills a SocksRequest. A request that parses is stored under the
 * mutex and then answered, and only a granted one goes on to relay. A handshake that fails to
 * parse leaves no record.
 */
#include "support/socks_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace test_support {

namespace {

// recv may return fewer bytes than asked for, so this loops until the field is complete. A size of
// 0 succeeds without touching the socket.
bool read_exact(int fd, void* out, std::size_t size) {
  auto* p = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// MSG_NOSIGNAL turns a closed peer into a false result; without it SIGPIPE could end the whole
// test process.
bool send_all(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Takes one byte at a time so that nothing after the NUL is consumed, as it belongs to the next
// field. A closed connection ends the text too.
std::string read_until_nul(int fd) {
  std::string text;
  char c;
  while (read_exact(fd, &c, 1) && c != '\0') text.push_back(c);
  return text;
}

std::string read_counted(int fd) {
  unsigned char length = 0;
  if (!read_exact(fd, &length, 1)) return "";
  std::string text(length, '\0');
  read_exact(fd, text.data(), length);
  return text;
}

// serve has already consumed the version byte, so the command comes first here. The port is
// big-endian: bytes 31 and 144 give 31 * 256 + 144 = 8080.
bool socks4(int fd, SocksRequest& request) {
  unsigned char head[7];  // command, port, address
  if (!read_exact(fd, head, sizeof head) || head[0] != 1) return false;
  request.version = 4;
  request.port = static_cast<std::uint16_t>(head[1] << 8 | head[2]);
  request.username = read_until_nul(fd);
  // An address of 0.0.0.x with x not 0 marks SOCKS4a: the host name follows the user id, which
  // therefore has to be read first.
  if (head[3] == 0 && head[4] == 0 && head[5] == 0 && head[6] != 0) {
    request.host = read_until_nul(fd);
    request.name_sent = true;
  } else {
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, head + 3, text, sizeof text);
    request.host = text;
  }
  return true;
}

bool socks5_login(int fd, SocksRequest& request,
                  const std::optional<std::pair<std::string, std::string>>& login) {
  unsigned char count = 0;
  if (!read_exact(fd, &count, 1)) return false;
  std::string methods(count, '\0');
  if (!read_exact(fd, methods.data(), count)) return false;
  // The braces list bytes: this sends 5 and then 0, not five NULs. Without a login, "no
  // authentication" is chosen whatever the client offered.
  if (!login) return send_all(fd, std::string{5, 0});
  if (methods.find('\2') == std::string::npos) {
    send_all(fd, std::string{5, static_cast<char>(0xFF)});
    return false;
  }
  unsigned char version = 0;
  if (!send_all(fd, std::string{5, 2}) || !read_exact(fd, &version, 1) || version != 1) {
    return false;
  }
  request.username = read_counted(fd);
  request.password = read_counted(fd);
  const bool ok = request.username == login->first && request.password == login->second;
  // The verdict is sent in both cases, so a client with a wrong password gets an answer before the
  // handshake ends.
  send_all(fd, std::string{1, static_cast<char>(ok ? 0 : 1)});
  return ok;
}

bool socks5(int fd, SocksRequest& request,
            const std::optional<std::pair<std::string, std::string>>& login) {
  if (!socks5_login(fd, request, login)) return false;
  unsigned char head[4];
  if (!read_exact(fd, head, sizeof head) || head[0] != 5 || head[1] != 1) return false;
  request.version = 5;
  if (head[3] == 3) {
    request.host = read_counted(fd);
    request.name_sent = true;
  } else {
    const bool v6 = head[3] == 4;
    unsigned char address[16];
    if (!read_exact(fd, address, v6 ? 16 : 4)) return false;
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    request.host = text;
  }
  unsigned char port[2];
  if (!read_exact(fd, port, 2)) return false;
  request.port = static_cast<std::uint16_t>(port[0] << 8 | port[1]);
  return true;
}

bool is_local(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

void relay(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    if (::poll(fds, 2, 10000) <= 0) return;
    for (int k = 0; k < 2; ++k) {
      // A hang-up or error is also passed to recv, whose result of 0 or less then ends the relay.
      // The relay stops as soon as either side closes, or after ten seconds without traffic.
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      if (::send(fds[1 - k].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }
}

}  // namespace

TestSocksProxy::TestSocksProxy(std::optional<std::pair<std::string, std::string>> login)
    : login_(std::move(login)) {
  // The callback uses this object, so the acceptor is created only once the other members exist,
  // and the destructor drops it before them.
  acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); });
}

TestSocksProxy::~TestSocksProxy() {
  acceptor_.reset();
}

std::vector<SocksRequest> TestSocksProxy::requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestSocksProxy::serve(int fd) {
  SocksRequest request;
  unsigned char version = 0;
  bool ok = read_exact(fd, &version, 1) &&
            (version == 4 ? socks4(fd, request) : version == 5 && socks5(fd, request, login_));
  if (!ok) return;
  {
    // Recorded before any reply goes out, so a client that has its answer can already find the
    // request, even a refused one.
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(request.port);
  // A host that is not local is refused without a connection attempt. The local ones, ::1
  // included, are reached through 127.0.0.1.
  ok = is_local(request.host) &&
       ::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::string granted = version == 4 ? std::string{0, 90, 0, 0, 0, 0, 0, 0}
                                           : std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::string refused = version == 4 ? std::string{0, 91, 0, 0, 0, 0, 0, 0}
                                           : std::string{5, 5, 0, 1, 0, 0, 0, 0, 0, 0};
  if (send_all(fd, ok ? granted : refused) && ok) relay(fd, upstream);
  ::close(upstream);
}

}  // namespace test_support
