// The same floor as bench/min_client.cpp on GnuTLS: connect, TLS with one root (the peer's
// address verified), post a body, read the reply to the end of the connection. GnuTLS's
// default priorities; bench/run.sh points GNUTLS_SYSTEM_PRIORITY_FILE at an empty file, so
// that nothing of this machine's configuration changes them.
//
//   min_client_gnutls HOST PORT PATH BODY_FILE CA_FILE
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: min_client_gnutls HOST PORT PATH BODY_FILE CA_FILE\n");
    return 2;
  }
  const std::string body = read_body(argv[4]);
  const std::string request =
      std::string("POST ") + argv[3] + " HTTP/1.1\r\nHost: " + argv[1] + ":" + argv[2] +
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
  gnutls_certificate_credentials_t credentials;
  gnutls_certificate_allocate_credentials(&credentials);
  if (gnutls_certificate_set_x509_trust_file(credentials, argv[5], GNUTLS_X509_FMT_PEM) != 1) {
    return 1;
  }
  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_CLIENT);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
  gnutls_session_set_verify_cert(session, argv[1], 0);
  gnutls_transport_set_int(session, fd);
  int shaken;
  do {
    shaken = gnutls_handshake(session);
  } while (shaken < 0 && gnutls_error_is_fatal(shaken) == 0);
  if (shaken < 0) return 1;
  if (gnutls_record_send(session, request.data(), request.size()) !=
      static_cast<ssize_t>(request.size())) {
    return 1;
  }
  std::string reply;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
    // A TLS 1.3 ticket after the handshake comes back as "again" on a blocking socket.
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  return reply.rfind("HTTP/1.1 200", 0) == 0 ? 0 : 1;
}
