/*
 * Plays back scripted HTTP/1.1 replies over plain TCP or TLS and records the requests it reads. An
 * Acceptor thread runs TestServer::serve for a connection: it settles TLS, reads one request,
 * stores a copy under mutex_, calls the handler and writes the chunks it returned. A reply with a
 * tunnel port then turns the connection into a byte relay, which is how TestProxy, a TestServer
 * with a fixed handler, answers CONNECT. Handlers run on connection threads, so several can run at
 * the same time.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "support/tls.hpp"

namespace test_support {

namespace {

// A peer that hangs up mid-reply must not kill the test process: OpenSSL writes without
// MSG_NOSIGNAL.
const bool kIgnoreSigpipe = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// One accepted connection, plain or TLS.
class Connection {
 public:
  // Takes over ssl, which the destructor frees, but only borrows fd, which Acceptor::run closes. A
  // null ssl selects the plain socket calls.
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      // Sends the TLS close notice while fd is still open, so the client can tell a finished reply
      // from a cut connection.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  // Bytes read, 0 at end of stream or on error.
  long read_some(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      return n > 0 ? n : 0;
    }
    const ssize_t n = ::recv(fd_, buffer, size, 0);
    return n > 0 ? n : 0;
  }
  bool write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      } else {
        n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      }
      // A call may take only part of the bytes, so the loop resumes at done; an error or a closed
      // connection ends it.
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  // Bytes that TLS has already decrypted and poll() cannot see.
  bool has_pending() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

 private:
  int fd_;
  SSL* ssl_;
};

// A server that takes only one protocol (ALPN) or one server name ends a handshake that offers
// another with the fatal alert for it.
void set_name_and_protocol_rules(SSL_CTX* ctx, const TlsIdentity& identity) {
  if (!identity.alpn_only.empty()) {
    // The context keeps a bare pointer to the identity's string, so the identity must outlive it.
    // TestServer holds the identity in tls_ and frees the context before serve returns.
    SSL_CTX_set_alpn_select_cb(
        ctx,
        [](SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
           unsigned in_size, void* arg) {
          const auto* only = static_cast<const std::string*>(arg);
          // The offer is a run of names, each after its length byte. For "h2" and "http/1.1", k
          // goes 0, 3, 12, and 12 is in_size, which ends the loop.
          for (unsigned k = 0; k < in_size; k += 1U + in[k]) {
            if (std::string_view(reinterpret_cast<const char*>(in + k + 1), in[k]) == *only) {
              *out = in + k + 1;
              *out_size = in[k];
              return SSL_TLSEXT_ERR_OK;
            }
          }
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        },
        const_cast<std::string*>(&identity.alpn_only));
  }
  if (!identity.server_name_only.empty()) {
    // OpenSSL's macro for it casts in the old style.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
    SSL_CTX_set_tlsext_servername_callback(
        ctx, +[](SSL* ssl, int* alert, void* arg) -> int {
          const char* sent = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
          // A client that sends no server name is refused as well.
          if (sent != nullptr && *static_cast<const std::string*>(arg) == sent) {
            return SSL_TLSEXT_ERR_OK;
          }
          *alert = SSL_AD_UNRECOGNIZED_NAME;
          return SSL_TLSEXT_ERR_ALERT_FATAL;
        });
#pragma GCC diagnostic pop
    SSL_CTX_set_tlsext_servername_arg(ctx, const_cast<std::string*>(&identity.server_name_only));
  }
}

// Builds a context from the identity, for one connection. chain_der must hold at least the
// server's own certificate, at index 0; later entries are sent as the rest of the chain.
SSL_CTX* server_context(const TlsIdentity& identity) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  // d2i_X509 advances the pointer it is given, hence a local copy instead of the vector's own.
  const unsigned char* der = identity.chain_der[0].data();
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(identity.chain_der[0].size()));
  SSL_CTX_use_certificate(ctx, cert);
  X509_free(cert);
  // The context takes ownership of these extra certificates, so they are not freed here, unlike
  // the first one, of which it holds its own reference.
  for (std::size_t k = 1; k < identity.chain_der.size(); ++k) {
    const unsigned char* extra = identity.chain_der[k].data();
    SSL_CTX_add_extra_chain_cert(
        ctx, d2i_X509(nullptr, &extra, static_cast<long>(identity.chain_der[k].size())));
  }
  BIO* bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  SSL_CTX_use_PrivateKey(ctx, key);
  EVP_PKEY_free(key);
  if (identity.max_version != 0 && identity.max_version < TLS1_2_VERSION) {
    // Old protocol versions need the lowest security level to be offered at all.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
  }
  if (identity.min_version != 0) SSL_CTX_set_min_proto_version(ctx, identity.min_version);
  if (identity.max_version != 0) SSL_CTX_set_max_proto_version(ctx, identity.max_version);
  // Comes after the old-protocol block, so a cipher list named by the identity replaces the
  // default one set there. TLS 1.3 suites are a separate setting, made on the next line.
  if (!identity.ciphers.empty()) SSL_CTX_set_cipher_list(ctx, identity.ciphers.c_str());
  if (!identity.ciphersuites.empty()) SSL_CTX_set_ciphersuites(ctx, identity.ciphersuites.c_str());
  if (!identity.groups.empty()) SSL_CTX_set1_groups_list(ctx, identity.groups.c_str());
  // Without the second flag, a client that presents no certificate would still complete the
  // handshake.
  if (identity.require_client_certificate) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  set_name_and_protocol_rules(ctx, identity);
  return ctx;
}

std::string lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one request; false when the peer closed first.
bool read_request(Connection& connection, std::string& pending, RecordedRequest& request) {
  char buffer[16384];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const long n = connection.read_some(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  // Keeps the last header's line break, so the loop below finds one for every line. For "GET /a
  // HTTP/1.1", "Host: x" and the blank line, end is 24: head gets 26 characters and 28 leave
  // pending.
  request.head = pending.substr(0, end + 2);
  pending.erase(0, end + 4);
  std::size_t line_end = request.head.find("\r\n");
  const std::string request_line = request.head.substr(0, line_end);
  const auto first = request_line.find(' ');
  const auto second = request_line.find(' ', first + 1);
  request.method = request_line.substr(0, first);
  // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
  request.target = request_line.substr(first + 1, second - first - 1);
  std::size_t length = 0;
  std::size_t pos = line_end + 2;
  while (pos < request.head.size()) {
    line_end = request.head.find("\r\n", pos);
    const std::string line = request.head.substr(pos, line_end - pos);
    pos = line_end + 2;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(lower(line.substr(0, colon)), value);
    // Only content-length announces a body here; without it length stays 0 and the body is empty.
    if (request.headers.back().first == "content-length") length = std::stoul(value);
  }
  while (pending.size() < length) {
    const long n = connection.read_some(buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  request.body = pending.substr(0, length);
  pending.erase(0, length);
  return true;
}

// Relays bytes between a client connection (plain or TLS) and an upstream socket.
void relay(Connection& client, int upstream) {
  pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream, POLLIN, 0}};
  char buffer[16384];
  for (;;) {
    // Decrypted bytes waiting inside OpenSSL do not make the socket readable, so poll is skipped
    // while there are some. Otherwise ten seconds without traffic in either direction end the
    // relay.
    if (!client.has_pending() && ::poll(fds, 2, 10000) <= 0) return;
    if (client.has_pending() || (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const long n = client.read_some(buffer, sizeof buffer);
      if (n <= 0) return;
      if (::send(upstream, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return;
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0 || !client.write_all(std::string(buffer, static_cast<std::size_t>(n)))) return;
    }
    // Cleared because the next round may skip poll, and an old upstream flag would then lead to a
    // recv that blocks.
    fds[0].revents = fds[1].revents = 0;
  }
}

}  // namespace

const std::string* RecordedRequest::header(const std::string& name) const {
  // The returned pointer leads into headers, so it is good only while the request lives and its
  // headers stay unchanged.
  for (const auto& [key, value] : headers) {
    if (key == name) return &value;
  }
  return nullptr;
}

Reply reply(int status, const std::string& body, const std::vector<std::string>& extra_headers) {
  // Extra headers are whole lines without their line break. A 302 with "location: /b" and no body
  // gives the status line, that line, "content-length: 0", "connection: close" and a blank line,
  // all in one chunk without delay.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Test\r\n";
  for (const auto& header : extra_headers) head += header + "\r\n";
  head += "content-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n";
  return Reply{{{std::chrono::milliseconds(0), head + body}}};
}

Reply redirect(int status, const std::string& location) {
  return reply(status, "", {"location: " + location});
}

TestServer::TestServer(Handler handler, std::shared_ptr<const TlsIdentity> tls, const Bind& bind,
                       bool plain_too)
    : handler_(std::move(handler)), tls_(std::move(tls)), plain_too_(plain_too) {
  acceptor_ = std::make_unique<Acceptor>([this](int fd) { serve(fd); }, bind);
}

TestServer::~TestServer() {
  stopping_ = true;
  // Waits for the connection threads, so a handler still running or a chunk's delay is sat out
  // first.
  acceptor_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<RecordedRequest> TestServer::requests() const {
  // Returns a copy made under the lock, since connection threads may append meanwhile.
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void TestServer::serve(int fd) {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::string server_name;
  bool tls = tls_ != nullptr;
  if (tls && plain_too_) {
    char first = 0;
    // MSG_PEEK leaves the byte in the socket for SSL_accept or read_request to read again. A
    // client that closes without sending counts as plain.
    tls = ::recv(fd, &first, 1, MSG_PEEK) == 1 && first == 0x16;  // a handshake record
  }
  if (tls) {
    ctx = server_context(*tls_);
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A refused handshake leaves no request behind, yet Acceptor has already counted the
    // connection, so connections() can exceed the number of requests().
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return;
    }
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (sni != nullptr) server_name = sni;
  }
  {
    Connection connection(fd, ssl);
    std::string pending;
    RecordedRequest request;
    while (!stopping_ && read_request(connection, pending, request)) {
      request.server_name = server_name;
      request.tls = tls;
      {
        // Recorded before the handler runs, so a test that has received any of the reply finds the
        // request in requests(). The lock is released before the handler is called, which may
        // therefore call requests() itself.
        const std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const Reply answer = handler_(request);
      bool ok = true;
      for (const auto& chunk : answer.chunks) {
        if (chunk.delay.count() > 0) std::this_thread::sleep_for(chunk.delay);
        if (!connection.write_all(chunk.bytes)) {
          ok = false;
          break;
        }
      }
      if (ok && answer.tunnel_port != 0) {
        const int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(answer.tunnel_port);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          relay(connection, upstream);
        }
        ::close(upstream);
        break;
      }
      if (ok && answer.hang_after) {
        char byte;
        // Discards what the client sends and keeps silent, until the client closes or the
        // Acceptor's destructor shuts the socket down.
        while (!stopping_ && ::recv(fd, &byte, 1, 0) > 0) {
        }
      }
      break;  // every reply closes its connection
    }
  }
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

TestProxy::TestProxy(std::shared_ptr<const TlsIdentity> tls) {
  server_ = std::make_unique<TestServer>(
      [](const RecordedRequest& request) {
        if (request.method == "CONNECT") {
          const auto colon = request.target.rfind(':');
          Reply answer{
              {{std::chrono::milliseconds(0), "HTTP/1.1 200 Connection established\r\n\r\n"}}};
          answer.tunnel_port =
              static_cast<std::uint16_t>(std::stoi(request.target.substr(colon + 1)));
          return answer;
        }
        return reply(200, R"({"via":"proxy"})", {"content-type: application/json"});
      },
      std::move(tls));
}

TestProxy::~TestProxy() = default;

}  // namespace test_support
