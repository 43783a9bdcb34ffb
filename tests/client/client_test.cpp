#include "client/client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/socks_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;

using Env = std::map<std::string, std::string>;

client::http::Settings settings(Env env = {}, std::span<const client::TrustAnchor> anchors = {}) {
  // Generous: success must not depend on the speed of a loaded or sanitised machine. The
  // time-limit test sets its own short limits.
  client::http::Settings s;
  s.limits.head = 20s;
  s.limits.body = 20s;
  s.anchors = anchors;
  s.env = [env](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return s;
}

std::string outcome(const util::Result<json::Value>& result) {
  if (!result) return "!" + result.error().message;
  return json::to_text(*result, json::Style::Compact);
}

test_support::Handler always(Reply answer) {
  return [answer](const RecordedRequest&) { return answer; };
}

std::vector<std::string> header_names(const RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  std::sort(names.begin(), names.end());
  return names;
}

// Drives the GET and POST calls against local test servers and compares both what was sent and
// what came back. A server records each request, and outcome() flattens a result to one string:
// the reply as compact JSON, or the error text behind a '!'. Failures can therefore be matched
// word for word, down to whether the URL is named. Calls that must fail before sending are told
// apart by the server's connection count.
TEST(Client, JoinsBaseUrlAndPath) {
  struct Case {
    const char* base;
    const char* path;
    const char* joined;
  };
  const Case cases[] = {
      {"http://h", "/watch/api/account", "http://h/watch/api/account"},
      {"http://h///", "//watch/api/account", "http://h/watch/api/account"},
      {"http://h/", "watch/api/account", "http://h/watch/api/account"},
      {"http://h/prefix", "/watch/api/start", "http://h/prefix/watch/api/start"},
      {"http://h/p/", "", "http://h/p/"},
      {"http://h?q=1", "/x", "http://h?q=1/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(client::join_url(c.base, c.path), c.joined);
  }
}

TEST(Client, GetSendsExactlyItsHeaders) {
  TestServer server(always(test_support::reply(200, R"({"ok":true})")));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url("///"), "watch/api/account", "k-1",
                                                  settings())),
            R"({"ok":true})");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/watch/api/account");
  // The whole list is compared, so a header added by the client, such as a user agent, fails the
  // test.
  EXPECT_EQ(header_names(get),
            (std::vector<std::string>{"accept", "authorization", "content-type", "host"}));
  EXPECT_EQ(*get.header("authorization"), "Bearer k-1");
  EXPECT_EQ(*get.header("content-type"), "application/json");
  EXPECT_EQ(*get.header("accept"), "*/*");
  EXPECT_EQ(*get.header("host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(get.body, "");
}

TEST(Client, PostSendsCompactBodyAndNoExpect) {
  TestServer server(always(test_support::reply(200, "{}")));
  json::Value body = json::Value::object();
  body.set("z", 1);
  body.set("a", std::string(2 << 20, 'x'));  // over 1 MiB: no "Expect: 100-continue"
  // With no key there is no authorization header at all, unlike an empty key, which still sends
  // one.
  EXPECT_EQ(outcome(client::post_json_with_api_key(server.url(), "/watch/api/start", body,
                                                   std::nullopt, settings())),
            "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& post = requests[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(header_names(post),
            (std::vector<std::string>{"accept", "content-length", "content-type", "host"}));
  EXPECT_EQ(post.body, json::to_text(body, json::Style::Compact));
  EXPECT_EQ(*post.header("content-length"), std::to_string(post.body.size()));
}

TEST(Client, Keys) {
  TestServer server(always(test_support::reply(200, "{}")));
  const std::string base = server.url();
  const json::Value body = json::Value::object();
  // A line break cannot go into a header value. GET reports this with its own message and no URL,
  // while POST reports a builder error behind its usual prefix.
  EXPECT_EQ(outcome(client::get_json_with_api_key(base, "/a", "bad\nkey", settings())),
            "!invalid api key: failed to parse header value");
  EXPECT_EQ(outcome(client::post_json_with_api_key(base, "/a", body, "bad\nkey", settings())),
            "!post " + base + "/a: builder error");
  // Whatever else is wrong with the URL, such a key makes it a plain builder error.
  for (const std::string hostless : {"mailto:x", "localhost:1", "ftp://x"}) {
    EXPECT_EQ(outcome(client::post_json_with_api_key(hostless, "/a", body, "bad\nkey", settings())),
              "!post " + hostless + "/a: builder error");
  }
  // Must come before the valid calls below: it shows that the rejected keys never opened a
  // connection.
  EXPECT_EQ(server.connections(), 0);

  // Bytes above ASCII are sent unchanged, even 0xFF, which is not valid UTF-8.
  const std::string high = "k\xC3\xA9y\xFF";
  ASSERT_EQ(outcome(client::get_json_with_api_key(base, "/a", high, settings())), "{}");
  ASSERT_EQ(outcome(client::post_json_with_api_key(base, "/a", body, high, settings())), "{}");
  ASSERT_EQ(outcome(client::get_json_with_api_key(base, "/a", "", settings())), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer " + high);
  EXPECT_EQ(*requests[1].header("authorization"), "Bearer " + high);
  // Looks in the raw head because the point is the space left after "Bearer" when the key is
  // empty.
  EXPECT_NE(requests[2].head.find("\r\nauthorization: Bearer \r\n"), std::string::npos)
      << requests[2].head;
}

TEST(Client, ReadJsonResponse) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;
  };
  const std::string html = "<html>\n<body>Bad gateway</body>\n</html>\n";
  // 127 nested arrays are the deepest accepted; the last case opens 128 and fails at column 128,
  // on the bracket that goes too deep.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  // The body is parsed before the status is judged: an HTML 502 is a parse error that quotes the
  // body, while a 500 holding "3" is a failed request. Objects come back with sorted keys, and an
  // invalid byte becomes U+FFFD, both inside strings and in quoted bodies. Columns count from 1,
  // so the x in "{} x" is at column 4.
  const Case cases[] = {
      {200, "[]", "[]"},
      {200, "null", "null"},
      {201, " \r\n\t{\"b\":1,\"a\":2}\n ", R"({"a":2,"b":1})"},
      {204, "",
       "!parse json response (status 204): EOF while parsing a value at line 1 column 0 body="},
      {502, html,
       "!parse json response (status 502): expected value at line 1 column 1 body=" + html},
      {401, "{\n  \"z\": [1, 2],\n  \"error\": \"no key\"\n}",
       R"(!request failed with status 401: {"error":"no key","z":[1,2]})"},
      {500, "3", "!request failed with status 500: 3"},
      {200, "{} x",
       "!parse json response (status 200): trailing characters at line 1 column 4 body={} x"},
      {200, "[\"a\xFFz\"]", "[\"a\xEF\xBF\xBDz\"]"},
      {200, "[1]\xFF",
       "!parse json response (status 200): trailing characters at line 1 column 4 "
       "body=[1]\xEF\xBF\xBD"},
      {200, deep_ok, deep_ok},
      {200, std::string(128, '['),
       "!parse json response (status 200): recursion limit exceeded at line 1 column 128 body=" +
           std::string(128, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TestServer server(always(test_support::reply(c.status, c.body)));
    EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
              c.outcome);
  }
}

TEST(Client, RedirectsFollowTheMethodRules) {
  struct Case {
    int status;
    client::http::Method method;
    std::string second_method;
    bool second_has_body;
  };
  const Case cases[] = {
      {301, client::http::Method::Post, "GET", false},
      {302, client::http::Method::Post, "GET", false},
      {303, client::http::Method::Post, "GET", false},
      {307, client::http::Method::Post, "POST", true},
      {308, client::http::Method::Post, "POST", true},
      {301, client::http::Method::Get, "GET", false},
      {303, client::http::Method::Get, "GET", false},
      {307, client::http::Method::Get, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&c](const RecordedRequest& request) {
      if (request.target == "/start") return test_support::redirect(c.status, "/next#frag");
      return test_support::reply(200, R"({"done":true})");
    });
    const json::Value body = json::Value::object();
    const auto result =
        c.method == client::http::Method::Post
            ? client::post_json_with_api_key(server.url(), "/start", body, "key", settings())
            : client::get_json_with_api_key(server.url(), "/start", "key", settings());
    EXPECT_EQ(outcome(result), R"({"done":true})");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const RecordedRequest& second = requests[1];
    EXPECT_EQ(second.method, c.second_method);
    EXPECT_EQ(second.target, "/next");
    // 303 drops the body headers even from a GET.
    EXPECT_EQ(second.has_header("content-type"),
              c.second_has_body || (c.method == client::http::Method::Get && c.status != 303));
    EXPECT_EQ(second.body, c.second_has_body ? "{}" : "");
    EXPECT_EQ(*second.header("authorization"), "Bearer key");  // same host and port
    EXPECT_EQ(*second.header("referer"), server.url("/start"));
  }
}

TEST(Client, TenRedirectsAreFollowedAndTheEleventhFails) {
  for (const int hops : {10, 11}) {
    SCOPED_TRACE(hops);
    TestServer server([hops](const RecordedRequest& request) {
      const int n = std::stoi(request.target.substr(1));
      if (n < hops) return test_support::redirect(302, "/" + std::to_string(n + 1));
      return test_support::reply(200, "[]");
    });
    const auto result = client::get_json_with_api_key(server.url(), "/0", "k", settings());
    if (hops == 10) {
      EXPECT_EQ(outcome(result), "[]");
    } else {
      EXPECT_EQ(outcome(result), "!get " + server.url() + "/0: error following redirect for url (" +
                                     server.url("/0") + ")");
    }
  }
}

TEST(Client, CrossOriginRedirectDropsCredentials) {
  TestServer other(always(test_support::reply(200, "{}")));
  TestServer first(always(test_support::redirect(307, other.url("/landing"))));
  ASSERT_EQ(outcome(client::get_json_with_api_key(first.url(), "/x", "secret", settings())), "{}");
  const auto requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(*requests[0].header("referer"), first.url("/x"));
}

TEST(Client, RedirectToAnotherSchemeIsABuilderError) {
  TestServer server(always(test_support::redirect(302, "ftp://files.example/x")));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
            "!get " + server.url() + "/x: builder error for url (" + server.url("/x") + ")");
}

TEST(Client, RedirectWithoutUsableLocationIsTheFinalReply) {
  TestServer server(always(test_support::reply(302, R"({"moved":false})")));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
            R"(!request failed with status 302: {"moved":false})");
}

TEST(Client, BadUrls) {
  const json::Value body = json::Value::object();
  // A URL that parses but cannot be used is named again after "for url"; "localhost:1/p" is such a
  // one, since "localhost" reads as its scheme. The two below do not parse, so there is no URL to
  // name.
  EXPECT_EQ(outcome(client::get_json_with_api_key("ftp://127.0.0.1:1", "/p", "k", settings())),
            "!get ftp://127.0.0.1:1/p: builder error for url (ftp://127.0.0.1:1/p)");
  EXPECT_EQ(outcome(client::get_json_with_api_key("localhost:1", "/p", "k", settings())),
            "!get localhost:1/p: builder error for url (localhost:1/p)");
  EXPECT_EQ(
      outcome(client::post_json_with_api_key("http://[::1", "/p", body, std::nullopt, settings())),
      "!post http://[::1/p: builder error");
  EXPECT_EQ(outcome(client::get_json_with_api_key("", "/p", "k", settings())),
            "!get /p: builder error");
}

TEST(Client, TransportFailures) {
  // A port that was just free: nothing listens there.
  std::string refused;
  {
    TestServer gone(always(test_support::reply(200, "{}")));
    refused = gone.url();
  }
  EXPECT_EQ(outcome(client::get_json_with_api_key(refused, "/x", "k", settings())),
            "!get " + refused + "/x: error sending request for url (" + refused + "/x)");
  // A password in the base URL stays out of the request URL that the error names.
  const std::string with_password = "http://user:pa55word@" + refused.substr(7);
  EXPECT_EQ(outcome(client::get_json_with_api_key(with_password, "/x", "k", settings())),
            "!get " + with_password + "/x: error sending request for url (" + refused + "/x)");

  TestServer garbage(always(Reply{{{0ms, "garbage\r\n\r\n"}}}));
  EXPECT_EQ(
      outcome(client::get_json_with_api_key(garbage.url(), "/x", "k", settings())),
      "!get " + garbage.url() + "/x: error sending request for url (" + garbage.url("/x") + ")");

  TestServer cut(always(Reply{{{0ms, "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n{\"a\":"}}}));
  EXPECT_EQ(outcome(client::get_json_with_api_key(cut.url(), "/x", "k", settings())),
            "!read response body: error decoding response body");
}

// A reply head that breaks HTTP/1.1 is a failure to send, not a reply; framings that HTTP/1.1
// allows are read exactly.
TEST(Client, ReplyHeadsAndFramings) {
  struct Case {
    std::string reply;
    std::string outcome;  // "" for a malformed head
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n[]", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 7, 9\r\n\r\n[]", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n[]", ""},
      {"HTTP/2 200\r\ncontent-length: 2\r\n\r\n[]", ""},
      {"HTTP/2.0 200 OK\r\ncontent-length: 2\r\n\r\n[]", ""},
      {"HTTP/1.1 200x OK\r\ncontent-length: 2\r\n\r\n[]", ""},
      {"HTTP/1.1 20 OK\r\ncontent-length: 2\r\n\r\n[]", ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", ""},
      {"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n[]", ""},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n[]", "[]"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 2, 2\r\n\r\n[]]", "[]"},
      // An announced length far beyond what arrives is a broken body, not a huge allocation.
      {"HTTP/1.1 200 OK\r\nContent-Length: 1152921504606846976\r\n\r\n[]",
       "!read response body: error decoding response body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[1\r\n1;x=y\r\n]\r\n0\r\n\r\n",
       "[1]"},
      {"HTTP/1.0 200 OK\r\n\r\n{\"until\":\"close\"}", R"({"until":"close"})"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 200 OK\r\n"
       "content-length: 4\r\n\r\nnull",
       "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    TestServer server(always(Reply{{{0ms, c.reply}}}));
    const std::string expected = c.outcome.empty() ? "!get " + server.url() +
                                                         "/x: error sending request for url (" +
                                                         server.url("/x") + ")"
                                                   : c.outcome;
    EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
              expected);
  }
}

TEST(Client, TimeLimits) {
  auto short_limits = settings();
  short_limits.limits.head = 300ms;
  short_limits.limits.body = 300ms;

  TestServer silent([](const RecordedRequest&) {
    Reply answer;
    answer.hang_after = true;
    return answer;
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      outcome(client::get_json_with_api_key(silent.url(), "/x", "k", short_limits)),
      "!get " + silent.url() + "/x: error sending request for url (" + silent.url("/x") + ")");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);

  TestServer stalled([](const RecordedRequest&) {
    Reply answer{{{0ms, "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\n[1,"}}};
    answer.hang_after = true;
    return answer;
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(client::get_json_with_api_key(stalled.url(), "/x", "k", short_limits)),
            "!read response body: error decoding response body");
  took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
}

TEST(Client, ErrorTextsNeverHoldTheKey) {
  const std::string key = "SECRET-KEY-4711";
  TestServer fails(always(test_support::reply(401, R"({"error":"unauthorized"})")));
  TestServer redirects(always(test_support::redirect(302, "/again")));
  std::vector<std::string> texts;
  // Each base fails at a different stage: an error status, a redirect that leads back to itself, a
  // port expected to refuse, a wrong scheme and a text that is no absolute URL.
  for (const std::string& base : {fails.url(), redirects.url(), std::string("http://127.0.0.1:1"),
                                  std::string("ftp://x"), std::string("nonsense")}) {
    texts.push_back(outcome(client::get_json_with_api_key(base, "/p", key, settings())));
    texts.push_back(outcome(
        client::post_json_with_api_key(base, "/p", json::Value::object(), key, settings())));
  }
  // Here the key itself is the cause of the error, so a message quoting the bad value would expose
  // it.
  texts.push_back(
      outcome(client::get_json_with_api_key(fails.url(), "/p", key + "\n", settings())));
  texts.push_back(outcome(
      client::post_json_with_api_key(fails.url(), "/p", json::Value(), key + "\n", settings())));
  for (const auto& text : texts) {
    // Without this check a call that succeeded would pass the search below without testing any
    // error text.
    EXPECT_EQ(text[0], '!');
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

TEST(Proxy, Choice) {
  struct Case {
    Env env;
    std::string url;
    std::string proxy;  // address, or "" for direct
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:2"}},
       "http://a.example/",
       "http://up:1"},
      {{{"http_proxy", "low:2"}}, "http://a.example/", "http://low:2"},
      {{{"HTTP_PROXY", "http://up:1"}}, "https://a.example/", ""},
      {{{"ALL_PROXY", "http://all:3"}}, "https://a.example/", "http://all:3"},
      {{{"HTTPS_PROXY", "http://s:4"}, {"ALL_PROXY", "http://all:3"}},
       "https://a.example/",
       "http://s:4"},
      {{{"HTTPS_PROXY", "https://s"}}, "https://a.example/", "https://s:443"},
      {{{"HTTP_PROXY", "127.0.0.1:3128"}}, "http://a.example/", "http://127.0.0.1:3128"},
      // A proxy of a kind we cannot speak is kept, so that the request fails, never goes direct.
      {{{"HTTP_PROXY", "ftp://x:1"}}, "http://a.example/", "ftp://x:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"REQUEST_METHOD", ""}}, "http://a.example/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.com"}}, "http://a.b.example.com/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", ".example.com"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", ".example.com"}}, "http://a.example.com/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "example.com"}},
       "http://badexample.com/",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", " x.org , EXAMPLE.com,,"}},
       "http://example.com/",
       ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "*"}}, "http://10.1.2.3/", "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "http://11.1.2.3/",
       "http://up:1"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "10.1.2.3"}}, "http://10.1.2.3/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "::1"}}, "http://[::1]:8/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]/", ""},
      {{{"HTTP_PROXY", "http://up:1"}, {"no_proxy", "example.com"}, {"NO_PROXY", "other.org"}},
       "http://example.com/",
       "http://up:1"},
      // An upper-case variable that is not UTF-8 counts as unset: the lower-case one is read.
      {{{"HTTP_PROXY", "\xff"}, {"http_proxy", "http://low:2"}},
       "http://a.example/",
       "http://low:2"},
      {{{"HTTP_PROXY", "http://up:1"}, {"NO_PROXY", "\xff"}, {"no_proxy", "127.0.0.1"}},
       "http://127.0.0.1/",
       ""},
      {{{"ALL_PROXY", "socks://s"}}, "https://a.example/", "socks5://s:1080"},
      {{{"ALL_PROXY", "socks4://s:9"}}, "https://a.example/", "socks4://s:9"},
      {{{"ALL_PROXY", "socks4a://u@s"}}, "http://a.example/", "socks4a://s:1080"},
      {{{"ALL_PROXY", "socks5h://[::1]:7"}}, "http://a.example/", "socks5h://[::1]:7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + (c.env.empty() ? "" : c.env.begin()->second));
    const auto env = settings(c.env).env;
    const auto proxies = client::ProxySettings::from_env(env);
    const auto proxy = proxies.proxy_for(*url::Url::parse(c.url));
    EXPECT_EQ(proxy ? proxy->address : "", c.proxy);
  }
  const auto proxies =
      client::ProxySettings::from_env(settings({{"HTTP_PROXY", "http://us%40er:p%3Ass@p:1"}}).env);
  const auto proxy = proxies.proxy_for(*url::Url::parse("http://a/"));
  ASSERT_TRUE(proxy);
  EXPECT_EQ(proxy->username, "us@er");
  EXPECT_EQ(proxy->password, "p:ss");
}

TEST(Proxy, RequestsGoThroughTheProxy) {
  test_support::TestProxy proxy;
  TestServer direct(always(test_support::reply(200, R"({"via":"direct"})")));
  const std::string address = "http://u%20v:p%40w@127.0.0.1:" + std::to_string(proxy.port());
  // The target is named "localhost" so that NO_PROXY=127.0.0.1 does not match it.
  const std::string target = "http://localhost:" + std::to_string(direct.port());
  EXPECT_EQ(outcome(client::get_json_with_api_key(target, "/x", "k",
                                                  settings({{"HTTP_PROXY", address}}))),
            R"({"via":"proxy"})");
  const auto recorded = proxy.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].target, target + "/x");
  EXPECT_EQ(*recorded[0].header("proxy-authorization"), "Basic dSB2OnBAdw==");  // "u v:p@w"
  EXPECT_EQ(header_names(recorded[0]),
            (std::vector<std::string>{"accept", "authorization", "content-type", "host",
                                      "proxy-authorization"}));

  EXPECT_EQ(outcome(client::get_json_with_api_key(
                target, "/x", "k", settings({{"HTTP_PROXY", address}, {"NO_PROXY", "localhost"}}))),
            R"({"via":"direct"})");
  EXPECT_EQ(outcome(client::get_json_with_api_key(
                target, "/x", "k", settings({{"HTTP_PROXY", address}, {"REQUEST_METHOD", "GET"}}))),
            R"({"via":"direct"})");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

// SOCKS proxies of every version carry the request; names go to the proxy only with 4a and 5h.
TEST(Proxy, SocksProxiesCarryTheRequest) {
  TestServer server(always(test_support::reply(200, R"({"via":"socks"})")));
  test_support::TestSocksProxy proxy;
  const std::string target = "http://localhost:" + std::to_string(server.port());
  struct Case {
    std::string scheme;
    int version;
    bool name_sent;
  };
  const Case cases[] = {{"socks4", 4, false},
                        {"socks4a", 4, true},
                        {"socks5", 5, false},
                        {"socks5h", 5, true},
                        {"socks", 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    const Env env = {{"ALL_PROXY", c.scheme + "://127.0.0.1:" + std::to_string(proxy.port())}};
    EXPECT_EQ(outcome(client::get_json_with_api_key(target, "/x", "k", settings(env))),
              R"({"via":"socks"})");
    const auto recorded = proxy.requests();
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back().version, c.version);
    EXPECT_EQ(recorded.back().name_sent, c.name_sent);
    EXPECT_EQ(recorded.back().host, c.name_sent ? "localhost" : "127.0.0.1");
    EXPECT_EQ(recorded.back().port, server.port());
  }
  // The server saw an origin-form request with no trace of the proxy.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].target, "/x");
  EXPECT_EQ(header_names(requests[0]),
            (std::vector<std::string>{"accept", "authorization", "content-type", "host"}));
}

TEST(Proxy, Socks5LoginAndRefusals) {
  TestServer server(always(test_support::reply(200, "{}")));
  test_support::TestSocksProxy proxy(std::make_pair("us er", "p@ss"));
  const std::string target = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  const std::string refused =
      "!get " + target + "/x: error sending request for url (" + target + "/x)";
  EXPECT_EQ(outcome(client::get_json_with_api_key(
                target, "/x", "k", settings({{"ALL_PROXY", "socks5://us%20er:p%40ss" + at}}))),
            "{}");
  EXPECT_EQ(proxy.requests().back().username, "us er");
  EXPECT_EQ(proxy.requests().back().password, "p@ss");
  for (const std::string& wrong :
       {"socks5://us%20er:nope" + at, "socks5://127.0.0.1:" + std::to_string(proxy.port())}) {
    SCOPED_TRACE(wrong);
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(target, "/x", "k", settings({{"ALL_PROXY", wrong}}))),
        refused);
  }
  // A proxy we cannot speak fails the request; it never goes direct.
  for (const std::string unsupported : {"ftp://127.0.0.1:1", "gopher://127.0.0.1:1"}) {
    SCOPED_TRACE(unsupported);
    EXPECT_EQ(outcome(client::get_json_with_api_key(target, "/x", "k",
                                                    settings({{"HTTP_PROXY", unsupported}}))),
              refused);
  }
  EXPECT_EQ(server.requests().size(), 1u);
}

class Tls : public ::testing::Test {
 protected:
  test_support::TestPki pki;
  client::TrustAnchor anchor = pki.anchor();
  std::span<const client::TrustAnchor> anchors{&anchor, 1};
};

TEST_F(Tls, ChainToTheTrustedRootPasses) {
  TestServer server(always(test_support::reply(200, R"({"tls":true})")),
                    pki.leaf({"localhost", "127.0.0.1"}));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings({}, anchors))),
            R"({"tls":true})");
  // Only the compiled-in public roots: the test root is not among them.
  EXPECT_EQ(
      outcome(client::get_json_with_api_key(server.url(), "/x", "k",
                                            settings({}, client::public_trust_anchors()))),
      "!get " + server.url() + "/x: error sending request for url (" + server.url("/x") + ")");
}

TEST_F(Tls, BadCertificatesAndOldVersionsFail) {
  auto old = pki.leaf({"127.0.0.1"});
  old->max_version = TLS1_1_VERSION;
  const std::shared_ptr<const test_support::TlsIdentity> identities[] = {
      pki.leaf({"127.0.0.1"}, true), pki.leaf({"other.example"}), old};
  for (const auto& identity : identities) {
    TestServer server(always(test_support::reply(200, "{}")), identity);
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings({}, anchors))),
        "!get " + server.url() + "/x: error sending request for url (" + server.url("/x") + ")");
  }
}

TEST_F(Tls, HttpsThroughAProxyIsTunnelled) {
  test_support::TestProxy proxy;
  TestServer server(always(test_support::reply(200, R"({"tunnelled":true})")),
                    pki.leaf({"127.0.0.1"}));
  const Env env = {{"ALL_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}};
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings(env, anchors))),
            R"({"tunnelled":true})");
  const auto recorded = proxy.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].method, "CONNECT");
  EXPECT_EQ(recorded[0].target, "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(header_names(recorded[0]), std::vector<std::string>{"host"});  // the key stays inside
}

// Certificates that no server may use, each beside the good one it differs from.
TEST_F(Tls, CertificatesThatServersMustNotUse) {
  struct Case {
    std::string name;
    test_support::LeafSpec spec;
    bool accepted;
  };
  const Case cases[] = {
      {"good", {{"localhost"}}, true},
      {"common name only", {.names = {"localhost"}, .alt_names = false}, false},
      {"a CA as leaf", {.names = {"localhost"}, .ca = true}, false},
      {"SHA-1 signature", {.names = {"localhost"}, .sha1 = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(always(test_support::reply(200, "{}")), pki.leaf(c.spec));
    const std::string base = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(base, "/x", "k", settings({}, anchors))),
        c.accepted ? "{}" : "!get " + base + "/x: error sending request for url (" + base + "/x)");
  }
  // TLS 1.2 alone is enough.
  auto tls12 = pki.leaf({"127.0.0.1"});
  tls12->max_version = TLS1_2_VERSION;
  TestServer server(always(test_support::reply(200, "{}")), tls12);
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings({}, anchors))),
            "{}");
}

// An https proxy is spoken to over TLS, verified like the service.
TEST_F(Tls, HttpsProxy) {
  test_support::TestProxy proxy(pki.leaf({"127.0.0.1"}));
  TestServer secure(always(test_support::reply(200, R"({"tunnelled":true})")),
                    pki.leaf({"127.0.0.1"}));
  const Env env = {{"ALL_PROXY", "https://127.0.0.1:" + std::to_string(proxy.port())}};
  EXPECT_EQ(outcome(client::get_json_with_api_key(secure.url(), "/x", "k", settings(env, anchors))),
            R"({"tunnelled":true})");
  EXPECT_EQ(outcome(client::get_json_with_api_key("http://localhost:9", "/x", "k",
                                                  settings(env, anchors))),
            R"({"via":"proxy"})");
  const auto recorded = proxy.requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].method, "CONNECT");
  EXPECT_EQ(recorded[1].target, "http://localhost:9/x");
  // A proxy whose certificate does not chain to a trusted root is refused.
  test_support::TestProxy untrusted(pki.leaf({"127.0.0.1"}, true));
  const Env bad = {{"ALL_PROXY", "https://127.0.0.1:" + std::to_string(untrusted.port())}};
  EXPECT_EQ(
      outcome(client::get_json_with_api_key(secure.url(), "/x", "k", settings(bad, anchors))),
      "!get " + secure.url() + "/x: error sending request for url (" + secure.url("/x") + ")");
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(Tls, HttpsToHttpRedirectSendsNoReferer) {
  TestServer plain(always(test_support::reply(200, "{}")));
  TestServer secure(always(test_support::redirect(302, plain.url("/plain"))),
                    pki.leaf({"127.0.0.1"}));
  EXPECT_EQ(outcome(client::get_json_with_api_key(secure.url(), "/x", "k", settings({}, anchors))),
            "{}");
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("referer"));
  EXPECT_FALSE(requests[0].has_header("authorization"));  // another port
}

// Runs in a fresh process (death-test style "threadsafe"), because OpenSSL reads its
// environment once per process: the child sets it, starts the client's TLS before anything
// else touches OpenSSL, then makes its test root and server. It re-runs this body, so it finds
// the parent's directory in TERVALIN_TEST_SHARED_DIR instead of making its own.
TEST(TlsEnvironment, LocalStoresAndEnvironmentAreIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<test_support::TempDir> owned;
  const char* shared = std::getenv("TERVALIN_TEST_SHARED_DIR");
  if (shared == nullptr) {
    owned.emplace();
    ::setenv("TERVALIN_TEST_SHARED_DIR", owned->path().c_str(), 1);
    shared = owned->path().c_str();
  }
  const std::string dir = shared;
  const std::string keylog = dir + "/keys.log";
  EXPECT_EXIT(
      {
        // Read, this configuration would lower the security level and cap every TLS context of
        // the process at 1.2; the server below speaks only 1.3.
        test_support::write_file(dir + "/weak.cnf",
                                 "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\n"
                                 "system_default = defaults\n[defaults]\nMaxProtocol = TLSv1.2\n"
                                 "CipherString = DEFAULT@SECLEVEL=0\n");
        ::setenv("OPENSSL_CONF", (dir + "/weak.cnf").c_str(), 1);
        ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
        {
          // OpenSSL is set up by the first TLS handshake: one against a server that never
          // answers it, before the test's own OpenSSL use could read the configuration.
          TestServer mute([](const RecordedRequest&) { return Reply{}; });
          auto quick = settings();
          quick.limits.head = 200ms;
          (void)client::get_json_with_api_key("https://127.0.0.1:" + std::to_string(mute.port()),
                                              "/", "k", quick);
        }

        test_support::TestPki pki;
        const client::TrustAnchor anchor = pki.anchor();
        const std::string bundle = dir + "/roots.pem";
        test_support::write_file(bundle, pki.root_pem());
        char hash[16];
        std::snprintf(hash, sizeof hash, "%08lx.0", anchor.subject_hash);
        test_support::write_file(dir + "/" + hash, pki.root_pem());
        ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
        ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
        ::setenv("CURL_CA_BUNDLE", bundle.c_str(), 1);
        auto identity = pki.leaf({"127.0.0.1"});
        identity->min_version = TLS1_3_VERSION;
        TestServer server(always(test_support::reply(200, "{}")), identity);
        const auto refused = client::get_json_with_api_key(
            server.url(), "/x", "k", settings({}, client::public_trust_anchors()));
        const auto trusted =
            client::get_json_with_api_key(server.url(), "/x", "k", settings({}, {&anchor, 1}));
        std::exit(!refused && trusted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(test_support::exists(keylog));
  ::unsetenv("TERVALIN_TEST_SHARED_DIR");
}

}  // namespace
