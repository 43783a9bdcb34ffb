// One call's HTTP/1.1 client: the request head, redirects, the connection, time limits, short
// failure texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/net.hpp"
#include "http/proxy.hpp"
#include "http/reply.hpp"
#include "http/settings.hpp"
#include "url/url.hpp"
#include "util/result.hpp"

namespace http {

enum class FailureKind { Builder, Request, Redirect, Body };

// A client failure's short text: "builder error", "error sending request", "error following
// redirect" or "error decoding response body", then " for url ({url})" when a URL is given.
util::Error failure(FailureKind kind, const std::optional<std::string>& url = std::nullopt);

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

// A reply whose head has arrived; the body is read on demand. Owns its connection; move-only.
class Response {
 public:
  Response(net::Connection connection, ReplyReader reader, std::chrono::milliseconds body_limit,
           trace::Observer* observer)
      : connection_(std::move(connection)),
        reader_(std::move(reader)),
        body_limit_(body_limit),
        observer_(observer) {}

  std::uint16_t status() const { return reader_.status(); }
  std::optional<std::string> location() const { return reader_.location(); }
  std::optional<std::string> content_type() const { return reader_.content_type(); }
  // The whole body; fails with "error decoding response body" when the connection breaks, the
  // framing is broken or the time limit passes.
  util::Result<util::Buffer> read_body();

 private:
  net::Connection connection_;
  ReplyReader reader_;
  std::chrono::milliseconds body_limit_;
  trace::Observer* observer_;
};

// One client, made for one call: proxies are read from the environment when it is made, and
// nothing outlives it (each request, redirects included, opens its own connection). Redirects
// are followed here: at most ten, with the method, header and referer rules of a
// browser-like client.
class Client {
 public:
  explicit Client(Settings settings);

  // The final reply's head, or the failure's short text (see `failure`). Throws
  // std::runtime_error when an https request finds no usable OpenSSL.
  util::Result<Response> send(Request request);

 private:
  util::Result<net::Connection> open(const url::Url& url, const std::optional<Proxy>& proxy,
                                     net::Deadline deadline);
  util::Result<Response> exchange(const Request& request, net::Deadline deadline);
  util::Result<Response> exchange(const Request& request, net::Deadline deadline,
                                  ReplyReader& reader);

  Settings settings_;
  ProxySettings proxies_;
};

// Whether every byte can stand in a header value: tab, or 32 and above except 127.
bool valid_header_value(std::string_view value);

}  // namespace http
