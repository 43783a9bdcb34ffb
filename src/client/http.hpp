#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/proxy.hpp"
#include "client/trust_anchors.hpp"
#include "client/url.hpp"

namespace client::http {

struct Limits {
  // From sending the request until the final reply's head has arrived, redirects included.
  std::chrono::milliseconds head{30'000};
  // For reading the whole body, counted from the start of the read.
  std::chrono::milliseconds body{30'000};
};

enum class FailureKind { Builder, Request, Redirect, Body };

// A client failure, shown by its short text and, when known, the request URL.
struct Failure {
  FailureKind kind;
  std::optional<std::string> url;

  // "builder error", "error sending request", "error following redirect" or "error decoding
  // response body", then " for url ({url})" when the URL is known.
  std::string text() const;
};

enum class Method { Get, Post };

struct Header {
  std::string name;  // lower case
  std::string value;
};

struct Request {
  Method method = Method::Get;
  url::Url url;
  std::vector<Header> headers;
  std::optional<std::string> body;
};

struct Settings {
  Limits limits;
  std::span<const TrustAnchor> anchors = public_trust_anchors();
  EnvLookup env = process_env();
};

struct Transfer;
struct Session;

// A reply whose head has arrived; the body is read on demand.
class Response {
 public:
  Response(std::unique_ptr<Transfer> transfer, std::chrono::milliseconds body_limit);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  std::uint16_t status() const;
  // The whole body, or a Body failure when the connection breaks or the time limit passes.
  std::variant<std::string, Failure> read_body();

 private:
  std::unique_ptr<Transfer> transfer_;
  std::chrono::milliseconds body_limit_;
};

// One client, made for one call: proxies are read from the environment when it is made, and
// nothing outlives it. Redirects are followed here: at most ten, with the method, header and
// referer rules of a browser-like client.
class Client {
 public:
  // Throws std::runtime_error when libcurl or OpenSSL cannot be loaded.
  explicit Client(Settings settings);
  Client(Client&&) noexcept;
  ~Client();

  std::variant<Response, Failure> send(Request request);

 private:
  Settings settings_;
  ProxySettings proxies_;
  std::shared_ptr<Session> session_;
};

// Whether every byte can stand in a header value: tab, or 32 and above except 127.
bool valid_header_value(std::string_view value);

}  // namespace client::http
