/*
 * Sends a request over a connection opened for it and follows redirects until a reply is final. In
 * send's loop, exchange picks the proxy, open builds the connection in layers (TCP, TLS to the
 * proxy, tunnel or SOCKS, TLS to the service), and the reply's head goes into a Response that
 * takes the connection over. follow then rewrites the request for the next hop. One head deadline
 * covers the whole loop, while read_body starts a limit of its own. The observer hears the
 * detailed failure; the caller gets the short text of failure.
 */
#include "http/client.hpp"

#include <algorithm>

#include "http/reply_head.hpp"
#include "http/socks.hpp"
#include "http/tls.hpp"
#include "http/trace.hpp"
#include "util/text.hpp"

namespace http {

namespace {

// Other 3xx replies, such as 300 and 304, count as final and go back to the caller.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool is_web_scheme(const url::Url& url) {
  return url.scheme() == "http" || url.scheme() == "https";
}

// Drops every header of that name. The comparison is exact, so it relies on Header names being
// lower case.
void remove_header(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [name](const Header& h) { return h.name == name; });
}

std::string base64(std::string_view bytes) {
  constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Reads past the end give 0, so a short last group still fills 24 bits. "a:" gives the group
  // 0x613A00, whose digits 24, 19 and 40 are "YTo", and "=" stands for the missing third byte.
  const auto at = [bytes](std::size_t i) -> std::uint32_t {
    return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0u;
  };
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kDigits[(group >> 18) & 63];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// The proxy's Basic credentials as a header line, or nothing when it has none.
std::string proxy_authorization(const Proxy& proxy) {
  // A user name without a password still sends credentials, encoded as "name:" with nothing after
  // the colon.
  if (!proxy.username) return "";
  return "Proxy-Authorization: Basic " +
         base64(*proxy.username + ":" + proxy.password.value_or("")) + "\r\n";
}

bool speaks_http(const std::optional<Proxy>& proxy) {
  return proxy && proxy->speaks_http();
}

// The request line, header lines and body, to be sent at once. An "http" request through an
// HTTP proxy names the whole URL; every other request names its path and query.
std::string request_message(const Request& request, const std::optional<Proxy>& proxy) {
  // Through a tunnel or SOCKS the service itself reads the request line, so the short form is used
  // there.
  const bool absolute = speaks_http(proxy) && request.url.scheme() == "http";
  std::string out;
  out.reserve(512 + (request.body ? request.body->size() : 0));
  out += request.method == Method::Post ? "POST " : "GET ";
  if (absolute) {
    out += request.url.without_credentials_and_fragment();
  } else {
    out += request.url.pathname();
    out += request.url.search();
  }
  out.append(" HTTP/1.1\r\nHost: ").append(request.url.host()).append("\r\nAccept: */*\r\n");
  // For https the proxy's credentials have already gone out in the CONNECT request; adding them
  // here would show them to the service.
  if (absolute) out += proxy_authorization(*proxy);
  for (const Header& header : request.headers) {
    out.append(header.name).append(": ").append(header.value).append("\r\n");
  }
  if (request.body) {
    out.append("Content-Length: ").append(std::to_string(request.body->size())).append("\r\n");
  }
  out += "\r\n";
  if (request.body) out += *request.body;
  return out;
}

// Asks an HTTP proxy for a tunnel to the URL's host and port; only the proxy's own
// credentials go into the CONNECT request.
util::Result<void> open_tunnel(net::Stream& stream, const url::Url& url, const Proxy& proxy,
                               net::Deadline deadline, trace::Observer* observer) {
  // Dereferencing the port relies on send, which lets only http and https URLs get this far.
  const std::string authority = url.hostname() + ":" + std::to_string(*url.port_or_default());
  const std::string head = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                           proxy_authorization(proxy) + "\r\n";
  if (auto sent = stream.write_all(head, deadline); !sent) return sent;
  if (observer != nullptr) {
    observer->waiting(trace::Wait::ProxyReply, proxy.address, deadline - net::Clock::now());
  }
  ReplyReader reader;
  if (auto read = reader.read_head(stream, deadline, true); !read) return read;
  if (observer != nullptr) observer->proxy_reply(reader.status(), reader.head_text());
  // Integer division accepts the whole 2xx range: 200 and 204 both give 2, while 407 gives 4 and
  // fails.
  if (reader.status() / 100 != 2) return util::Error{"the proxy refused the tunnel"};
  // Bytes read beyond the head sit in this local reader. The TLS layer that goes onto the stream
  // next would never see them, so the tunnel is given up.
  if (reader.has_leftover()) return util::Error{"the proxy spoke inside the tunnel"};
  return {};
}

// The SOCKS handshake of a proxy that speaks SOCKS: its version, and who resolves the name.
socks::Version socks_version(const ProxyKindInfo& kind) {
  // With V4 and V5 the name is not left to the proxy; V4a and V5h pass it on.
  if (kind.protocol == ProxyProtocol::Socks4) {
    return kind.proxy_resolves ? socks::Version::V4a : socks::Version::V4;
  }
  return kind.proxy_resolves ? socks::Version::V5h : socks::Version::V5;
}

// The new layer is built over the current top and then becomes the top itself, so later reads and
// writes go through it. For an https service behind an https proxy this runs twice, which puts one
// TLS session inside the other.
util::Result<void> add_tls(net::Connection& connection, const std::string& host,
                           const std::span<const TrustAnchor>* anchors, net::Deadline deadline,
                           trace::Observer* observer, trace::Peer peer) {
  auto secured = tls::connect(connection.top(), host, anchors, deadline, observer, peer);
  if (!secured) return std::move(secured).error();
  connection.push(std::move(*secured));
  return {};
}

// Turns `request` into the request that follows a redirect with `status` to `target`.
void follow(Request& request, int status, url::Url target) {
  // 301 and 302 turn only a POST into a GET, 303 turns either method into a GET, and 307 and 308
  // keep method and body. The headers that describe a body go with it.
  if ((status == 301 || status == 302) ? request.method == Method::Post : status == 303) {
    request.method = Method::Get;
    request.body.reset();
    for (const char* name :
         {"content-type", "content-length", "content-encoding", "transfer-encoding"}) {
      remove_header(request.headers, name);
    }
  }
  // Credentials stay only on the same origin: the scheme counts too, or a redirect from https
  // to http on the same host and port would send the key in the clear.
  if (target.scheme() != request.url.scheme() || target.hostname() != request.url.hostname() ||
      target.port_or_default() != request.url.port_or_default()) {
    for (const char* name :
         {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"}) {
      remove_header(request.headers, name);
    }
  }
  // The old referer goes first, so a chain of redirects carries at most one. None is added when
  // moving from https to http, which keeps the https URL out of clear text.
  remove_header(request.headers, "referer");
  if (!(request.url.scheme() == "https" && target.scheme() == "http")) {
    request.headers.push_back(Header{"referer", request.url.without_credentials_and_fragment()});
  }
  // This comes last because the origin and referer checks above still need the old URL.
  request.url = std::move(target);
}

// The target of a redirect reply, or nullopt when the reply is final.
std::optional<url::Url> redirect_target(const Response& response, const url::Url& base) {
  if (!is_redirect(response.status())) return std::nullopt;
  const auto location = response.location();
  if (!location || !util::is_valid_utf8(*location)) return std::nullopt;
  auto target = url::Url::parse(*location, &base);
  if (!target) return std::nullopt;
  return std::move(*target);
}

}  // namespace

util::Error failure(FailureKind kind, const std::optional<std::string>& url) {
  std::string text;
  switch (kind) {
    case FailureKind::Builder:
      text = "builder error";
      break;
    case FailureKind::Request:
      text = "error sending request";
      break;
    case FailureKind::Redirect:
      text = "error following redirect";
      break;
    case FailureKind::Body:
      text = "error decoding response body";
      break;
  }
  if (url) text += " for url (" + *url + ")";
  return util::Error{std::move(text)};
}

bool valid_header_value(std::string_view value) {
  return is_field_text(value);
}

// The limit starts when this is called, so time spent between getting the head and asking for the
// body does not count against it.
util::Result<util::Buffer> Response::read_body() {
  auto body = reader_.read_body(connection_.top(), net::Clock::now() + body_limit_);
  if (!body) {
    if (observer_ != nullptr) observer_->failed(body.error().message, body.error().code, {});
    return failure(FailureKind::Body);
  }
  return body;
}

// proxies_ is built from settings_.env, so settings_ must stay declared before it in the class:
// members are initialised in declaration order.
Client::Client(Settings settings)
    : settings_(std::move(settings)), proxies_(ProxySettings::from_env(settings_.env)) {}

util::Result<net::Connection> Client::open(const url::Url& url, const std::optional<Proxy>& proxy,
                                           net::Deadline deadline) {
  // Connecting and TLS take the name without the brackets of an IPv6 literal.
  const std::string host = net::bare_host(url.hostname());
  const bool https = url.scheme() == "https";
  // A proxy that the user set is never bypassed: one we cannot speak fails the request.
  if (proxy && proxy->info() == nullptr) return util::Error{"unsupported proxy " + proxy->address};
  trace::Observer* observer = settings_.observer;
  // With a proxy, only the proxy's own name is looked up here; the service's host is passed on in
  // the later steps.
  auto socket = proxy ? net::connect_tcp(proxy->host, proxy->port, deadline, observer)
                      : net::connect_tcp(host, *url.port_or_default(), deadline, observer);
  if (!socket) return std::move(socket).error();
  net::Connection connection(std::move(*socket));
  const bool tls_to_proxy = proxy && proxy->tls_to_proxy();
  // Loaded the first time TLS is needed and kept in settings_, so plain http does without and
  // later redirects reuse them.
  if (!settings_.anchors && (https || tls_to_proxy)) settings_.anchors = public_trust_anchors();
  const auto* anchors = settings_.anchors ? &*settings_.anchors : nullptr;
  if (tls_to_proxy) {
    if (auto secured =
            add_tls(connection, proxy->host, anchors, deadline, observer, trace::Peer::Proxy);
        !secured) {
      return std::move(secured).error();
    }
  }
  util::Result<void> through;
  // Plain http through an HTTP proxy needs no step here, since the request line names the whole
  // URL. A SOCKS proxy does its handshake for both schemes.
  if (speaks_http(proxy) && https) {
    through = open_tunnel(connection.top(), url, *proxy, deadline, observer);
  } else if (proxy && !speaks_http(proxy)) {
    through = socks::connect(connection.top(), socks_version(*proxy->info()), host,
                             *url.port_or_default(), proxy->username, proxy->password, deadline);
  }
  if (!through) return std::move(through).error();
  // This handshake must follow the tunnel or SOCKS step, as its bytes are meant for the service
  // and not for the proxy.
  if (https) {
    if (auto secured = add_tls(connection, host, anchors, deadline, observer, trace::Peer::Service);
        !secured) {
      return std::move(secured).error();
    }
  }
  return connection;
}

// The reader lives in this outer call so that the bytes received so far can still be reported
// after the inner one fails. On success it has been moved into the Response and is not touched
// again.
util::Result<Response> Client::exchange(const Request& request, net::Deadline deadline) {
  ReplyReader reader;
  auto response = exchange(request, deadline, reader);
  if (!response && settings_.observer != nullptr) {
    settings_.observer->failed(response.error().message, response.error().code, reader.received());
  }
  return response;
}

util::Result<Response> Client::exchange(const Request& request, net::Deadline deadline,
                                        ReplyReader& reader) {
  const auto started = settings_.observer != nullptr ? net::Clock::now() : net::Clock::time_point();
  const auto proxy = proxies_.proxy_for(request.url);
  auto connection = open(request.url, proxy, deadline);
  if (!connection) return std::move(connection).error();
  net::Stream& stream = connection->top();
  if (auto sent = stream.write_all(request_message(request, proxy), deadline); !sent) {
    return std::move(sent).error();
  }
  if (settings_.observer != nullptr) {
    settings_.observer->waiting(trace::Wait::Reply, request.url.host(),
                                deadline - net::Clock::now());
  }
  if (auto head = reader.read_head(stream, deadline); !head) return std::move(head).error();
  if (settings_.observer != nullptr) {
    settings_.observer->reply_head(reader.status(), net::Clock::now() - started,
                                   reader.head_text());
  }
  // The connection moves along with the reader, so the body can be read after this call returns.
  return Response(std::move(*connection), std::move(reader), settings_.limits.body,
                  settings_.observer);
}

util::Result<Response> Client::send(Request request) {
  // The URL as parsed, user name and password included, as the base URL shows them too.
  const std::string first_url = request.url.href();
  // Fixed once before the loop: ten redirects share the same head limit as a single request.
  const auto deadline = net::Clock::now() + settings_.limits.head;
  for (int redirects = 0;;) {
    // Checks the caller's URL; redirect targets are checked below, before they are followed.
    if (!is_web_scheme(request.url)) return failure(FailureKind::Builder, first_url);
    auto response = exchange(request, deadline);
    // The error names the URL first asked for, even when a later hop failed.
    if (!response) return failure(FailureKind::Request, first_url);
    auto target = redirect_target(*response, request.url);
    if (!target) return response;
    trace::Observer* observer = settings_.observer;
    if (observer != nullptr) {
      observer->redirected(response->status(), target->without_credentials_and_fragment());
    }
    // The tenth redirect is still followed; the eleventh makes the count 11 and fails, after the
    // observer has been told of it.
    if (++redirects > 10) {
      if (observer != nullptr) observer->failed("more than 10 redirects", 0, {});
      return failure(FailureKind::Redirect, first_url);
    }
    if (!is_web_scheme(*target)) {
      if (observer != nullptr)
        observer->failed("a redirect to a URL that is not http or https", 0, {});
      return failure(FailureKind::Builder, first_url);
    }
    follow(request, response->status(), std::move(*target));
  }
}

}  // namespace http
