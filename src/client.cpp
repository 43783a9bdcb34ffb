#include "client.hpp"

#include "json/write.hpp"
#include "util/text.hpp"

namespace client {

namespace {

// A request for the joined URL, or the builder failure that stops it before any connection.
util::Result<http::Request> prepare(http::Method method, const std::string& joined) {
  auto url = url::Url::parse(joined);
  if (!url) return http::failure(http::FailureKind::Builder);
  if (!url->has_host()) return http::failure(http::FailureKind::Builder, url->href());
  http::Request request;
  request.method = method;
  request.url = std::move(*url);
  return request;
}

std::string parse_failure_head(std::uint16_t status, const util::Error& failure) {
  return "parse json response (status " + std::to_string(status) + "): " + failure.message +
         " body=";
}

// Room kept before a repaired body's text, where the message goes when it does not parse.
constexpr std::size_t kMessageRoom = 256;

// The reply's body as one JSON document, or the reader's failure with the body it read (a
// body of any size is held at most twice on the way: the bytes read and the error text).
util::Result<json::Document> parse_body(util::Buffer body, std::uint16_t status) {
  // A body that is UTF-8 (nearly all) is parsed where it was read.
  if (util::is_valid_utf8(body.view())) {
    auto document = json::Document::read(body);
    if (document) return document;
    std::string text = parse_failure_head(status, document.error());
    text.reserve(text.size() + body.size());
    text.append(body.view());
    return util::Error{std::move(text)};
  }
  // Otherwise its bytes that are not are read as U+FFFD, in a copy made once, with room
  // before it for the message of a failure, which is then written in place.
  std::string repaired(kMessageRoom, ' ');
  util::append_utf8_lossy(body.view(), repaired);
  body = util::Buffer();
  auto document = json::Document::read(repaired, kMessageRoom);
  if (document) return document;
  const std::string head = parse_failure_head(status, document.error());
  if (head.size() > kMessageRoom) return util::Error{head + repaired.substr(kMessageRoom)};
  const std::size_t start = kMessageRoom - head.size();
  repaired.replace(start, head.size(), head);
  repaired.erase(0, start);
  return util::Error{std::move(repaired)};
}

util::Error call_failure(std::string_view verb, std::string_view base_url, std::string_view path,
                         const util::Error& failure) {
  std::string text(verb);
  text += ' ';
  text += base_url;
  text += path;
  text += ": ";
  text += failure.message;
  return util::Error{std::move(text)};
}

util::Result<json::Document> exchange(http::Settings settings, http::Request request,
                                      std::string_view verb, std::string_view base_url,
                                      std::string_view path) {
  http::Client client(std::move(settings));
  auto sent = client.send(std::move(request));
  if (!sent) return call_failure(verb, base_url, path, sent.error());
  return read_json_response(*sent);
}

}  // namespace

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string joined(base_url);
  joined += '/';
  joined += path;
  return joined;
}

util::Result<http::Request> get_request(std::string_view base_url, std::string_view path,
                                        std::string_view api_key) {
  std::string authorization = "Bearer ";
  authorization += api_key;
  // The key never appears in an error text.
  if (!http::valid_header_value(authorization)) {
    return util::Error{"invalid api key: failed to parse header value"};
  }
  auto prepared = prepare(http::Method::Get, join_url(base_url, path));
  if (!prepared) return call_failure("get", base_url, path, prepared.error());
  prepared->headers = {{"authorization", std::move(authorization)},
                       {"content-type", "application/json"}};
  return prepared;
}

util::Result<json::Document> get_json_with_api_key(std::string_view base_url, std::string_view path,
                                                   std::string_view api_key,
                                                   const http::Settings& settings) {
  auto request = get_request(base_url, path, api_key);
  if (!request) return std::move(request).error();
  return exchange(settings, std::move(*request), "get", base_url, path);
}

util::Result<json::Document> post_json_with_api_key(std::string_view base_url,
                                                    std::string_view path, const json::Value& body,
                                                    const std::optional<std::string>& api_key,
                                                    const http::Settings& settings) {
  // A key that cannot be a header value makes the request invalid as a whole: plain "builder
  // error", whatever else is wrong with the URL.
  std::optional<std::string> authorization;
  if (api_key) {
    authorization = "Bearer " + *api_key;
    if (!http::valid_header_value(*authorization)) {
      return call_failure("post", base_url, path, http::failure(http::FailureKind::Builder));
    }
  }
  auto prepared = prepare(http::Method::Post, join_url(base_url, path));
  if (!prepared) return call_failure("post", base_url, path, prepared.error());
  http::Request& request = *prepared;
  request.body = json::to_text(body, json::Style::Compact);
  request.headers = {{"content-type", "application/json"}};
  if (authorization) request.headers.push_back({"authorization", std::move(*authorization)});
  return exchange(settings, std::move(request), "post", base_url, path);
}

util::Result<json::Document> read_json_response(http::Response& response) {
  const std::uint16_t status = response.status();
  auto body = response.read_body();
  if (!body) return util::Error{"read response body: " + body.error().message};
  auto document = parse_body(std::move(*body), status);
  if (!document) return document;
  if (status >= 200 && status <= 299) return document;
  return util::Error{"request failed with status " + std::to_string(status) + ": " +
                     json::to_text(document->root(), json::Style::Compact)};
}

}  // namespace client
