// The floor for one request: a minimal client that connects, speaks TLS with OpenSSL when given
// a CA file (one root, verifying the peer's address), posts a body and reads the reply to the
// end of the connection. No redirects, proxies, time limits or JSON: what any client must at
// least do.
//
//   min_client HOST PORT PATH BODY_FILE [CA_FILE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string read_body(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

SSL* start_tls(int fd, const char* host, const char* ca_file) {
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (SSL_CTX_load_verify_locations(ctx, ca_file, nullptr) != 1) return nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  SSL_set_fd(ssl, fd);
  return SSL_connect(ssl) == 1 ? ssl : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: min_client HOST PORT PATH BODY_FILE [CA_FILE]\n");
    return 2;
  }
  const std::string body = read_body(argv[4]);
  std::string request = std::string("POST ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + ":" +
                        argv[2] +
                        "\r\nAccept: */*\r\ncontent-type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  ::inet_pton(AF_INET, argv[1], &address.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  // As any client that writes a request in more than one piece must (tervalin does too): else
  // the second waits for the first's acknowledgement, delayed by up to 40 ms.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  SSL* ssl = argc > 5 ? start_tls(fd, argv[1], argv[5]) : nullptr;
  if (argc > 5 && ssl == nullptr) return 1;
  const int size = static_cast<int>(request.size());
  if (ssl != nullptr ? SSL_write(ssl, request.data(), size) != size
                     : ::write(fd, request.data(), request.size()) != size) {
    return 1;
  }
  std::string reply;
  char buffer[1 << 16];
  for (;;) {
    const long n =
        ssl != nullptr ? SSL_read(ssl, buffer, sizeof buffer) : ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
}
