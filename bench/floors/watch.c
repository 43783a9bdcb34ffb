/* The floor for a plain-HTTP `tervalin watch request`: one POST of the same body with the same
   headers to 127.0.0.1 (and "Connection: close", since the floor reads to the end of the
   connection rather than by the reply's length), the reply read to its end and its body
   printed. No URL parsing, proxies, redirects, limits, JSON or configuration.
   Usage: watch PORT KEY */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char **argv) {
  static const char body[] =
      "{\"auth_mode\":\"api_key_only\",\"contact_email\":null,\"expected_text\":null,"
      "\"interval_seconds\":60,\"mode\":\"http\",\"target_url\":\"https://shop.example/item\","
      "\"watch_name\":null,\"webhook_url\":null}";
  char request[2048], reply[65536];
  int port = atoi(argv[1]);
  int n = snprintf(request, sizeof request,
                   "POST /watch/api/start HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAccept: */*\r\n"
                   "content-type: application/json\r\nauthorization: Bearer %s\r\n"
                   "Content-Length: %zu\r\nConnection: close\r\n\r\n%s",
                   port, argv[2], sizeof body - 1, body);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, (struct sockaddr *)&address, sizeof address) != 0) return 1;
  if (write(fd, request, (size_t)n) != n) return 1;
  size_t got = 0;
  ssize_t r;
  while (got < sizeof reply - 1 && (r = read(fd, reply + got, sizeof reply - 1 - got)) > 0) {
    got += (size_t)r;
  }
  reply[got] = '\0';
  const char *start = strstr(reply, "\r\n\r\n");
  if (start == NULL) return 1;
  fputs(start + 4, stdout);
  fputs("\n", stdout);
  return 0;
}
