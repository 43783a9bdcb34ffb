/* The floor for one request: a minimal client, C in all but the file name, that connects, speaks
 * TLS with OpenSSL when given a CA file (one root, verifying the peer's address), posts a body and
 * reads the reply to the end of the connection. No redirects, proxies, time limits or JSON: what
 * any client must at least do.
 *
 *   min_client HOST PORT PATH BODY_FILE [CA_FILE]
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char body[1 << 16];
static char request[1 << 17];
static char reply[1 << 16];

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: min_client HOST PORT PATH BODY_FILE [CA_FILE]\n");
    return 2;
  }
  FILE* file = fopen(argv[4], "rb");
  if (file == NULL) return 1;
  const size_t body_size = fread(body, 1, sizeof body, file);
  fclose(file);
  const int length = snprintf(request, sizeof request,
                              "POST %s HTTP/1.1\r\nHost: %s:%s\r\nAccept: */*\r\n"
                              "content-type: application/json\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              argv[3], argv[1], argv[2], body_size);
  memcpy(request + length, body, body_size);
  const size_t total = (size_t)length + body_size;

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &address.sin_addr);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) return 1;

  SSL* ssl = NULL;
  if (argc > 5) {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, NULL);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (SSL_CTX_load_verify_locations(ctx, argv[5], NULL) != 1) return 1;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    ssl = SSL_new(ctx);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), argv[1]);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1) return 1;
  }
  if (ssl != NULL ? SSL_write(ssl, request, (int)total) != (int)total
                  : write(fd, request, total) != (ssize_t)total) {
    return 1;
  }
  size_t received = 0;
  for (;;) {
    const int n =
        ssl != NULL ? SSL_read(ssl, reply, sizeof reply) : (int)read(fd, reply, sizeof reply);
    if (n <= 0) break;
    received += (size_t)n;
  }
  return received > 0 && strncmp(reply, "HTTP/1.1 200", 12) == 0 ? 0 : 1;
}
