// A scripted HTTP/1.1 server and an HTTP proxy for the transport's tests, on loopback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/acceptor.hpp"

namespace test_support {

struct TlsIdentity;

// A request as the server received it.
struct RecordedRequest {
  std::string head;  // request line and header lines, as sent
  std::string body;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string server_name;  // the TLS server name indication, "" for none or plain HTTP
  bool tls = false;         // it came over TLS

  // The value of the first header `name` (lower case), or nullptr.
  const std::string* header(const std::string& name) const;
  bool has_header(const std::string& name) const { return header(name) != nullptr; }
};

// What the server does with one request: send chunks (each after its delay), then close the
// connection or keep it silent until the server stops.
struct Reply {
  struct Chunk {
    std::chrono::milliseconds delay{0};
    std::string bytes;
  };
  std::vector<Chunk> chunks;
  bool hang_after = false;
  std::uint16_t tunnel_port = 0;  // after the chunks, relay bytes to 127.0.0.1:tunnel_port
};

// A complete reply with a body, "content-length" and "connection: close".
Reply reply(int status, const std::string& body,
            const std::vector<std::string>& extra_headers = {});
// A redirect reply to `location`.
Reply redirect(int status, const std::string& location);

using Handler = std::function<Reply(const RecordedRequest&)>;

// A scripted HTTP/1.1 server on 127.0.0.1 and an ephemeral port, or on `bind` (TLS when given
// an identity), recording every request; stopped and joined by its destructor. With
// `plain_too`, a TLS server also serves plain HTTP on its port, to a connection whose first
// byte begins no TLS handshake (as servers that speak both on one port do).
class TestServer {
 public:
  explicit TestServer(Handler handler, std::shared_ptr<const TlsIdentity> tls = nullptr,
                      const Bind& bind = {}, bool plain_too = false);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return acceptor_->port(); }
  // "http://127.0.0.1:{port}" (https with TLS) followed by `path`.
  std::string url(const std::string& path = "") const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return acceptor_->connections(); }

 private:
  void serve(int fd);

  Handler handler_;
  std::shared_ptr<const TlsIdentity> tls_;
  bool plain_too_ = false;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<Acceptor> acceptor_;  // last: it serves with the members above
};

// A recording HTTP proxy on 127.0.0.1 (spoken to over TLS when given an identity): CONNECT
// requests are tunnelled to their target, other requests (absolute form) are answered by the
// proxy itself with {"via":"proxy"}.
class TestProxy {
 public:
  explicit TestProxy(std::shared_ptr<const TlsIdentity> tls = nullptr);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  std::uint16_t port() const { return server_->port(); }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }

 private:
  std::unique_ptr<TestServer> server_;
};

}  // namespace test_support
