// The two request operations and the reply reader: URLs, headers, keys, reply texts.
#include "client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/transport.hpp"

namespace {

using test_support::always;
using test_support::header_names;
using test_support::outcome;
using test_support::RecordedRequest;
using test_support::settings;
using test_support::TestServer;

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
  EXPECT_EQ(outcome(client::get_json_with_api_key(base, "/a", "bad\nkey", settings())),
            "!invalid api key: failed to parse header value");
  EXPECT_EQ(outcome(client::post_json_with_api_key(base, "/a", body, "bad\nkey", settings())),
            "!post " + base + "/a: builder error");
  // Whatever else is wrong with the URL, such a key makes it a plain builder error.
  for (const std::string hostless : {"mailto:x", "localhost:1", "ftp://x"}) {
    EXPECT_EQ(outcome(client::post_json_with_api_key(hostless, "/a", body, "bad\nkey", settings())),
              "!post " + hostless + "/a: builder error");
  }
  EXPECT_EQ(server.connections(), 0);

  const std::string high = "k\xC3\xA9y\xFF";
  ASSERT_EQ(outcome(client::get_json_with_api_key(base, "/a", high, settings())), "{}");
  ASSERT_EQ(outcome(client::post_json_with_api_key(base, "/a", body, high, settings())), "{}");
  ASSERT_EQ(outcome(client::get_json_with_api_key(base, "/a", "", settings())), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer " + high);
  EXPECT_EQ(*requests[1].header("authorization"), "Bearer " + high);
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
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  // Bodies of 64 KiB and more are read into the reply memory, and a failure's text is made in
  // the repaired body's own memory: the same texts as for short ones.
  std::string big_html;
  while (big_html.size() < (std::size_t{100} << 10)) big_html += html;
  const std::string big_latin = big_html + "caf\xE9\n";
  const std::string long_text(std::size_t{100} << 10, 'a');
  const Case cases[] = {
      {502, big_html,
       "!parse json response (status 502): expected value at line 1 column 1 body=" + big_html},
      {502, big_latin,
       "!parse json response (status 502): expected value at line 1 column 1 body=" + big_html +
           "caf\xEF\xBF\xBD\n"},
      {200, "[\"" + long_text + "\xFF\"]", "[\"" + long_text + "\xEF\xBF\xBD\"]"},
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

TEST(Client, BadUrls) {
  const json::Value body = json::Value::object();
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

TEST(Client, ErrorTextsNeverHoldTheKey) {
  const std::string key = "SECRET-KEY-4711";
  TestServer fails(always(test_support::reply(401, R"({"error":"unauthorized"})")));
  TestServer redirects(always(test_support::redirect(302, "/again")));
  std::vector<std::string> texts;
  for (const std::string& base : {fails.url(), redirects.url(), std::string("http://127.0.0.1:1"),
                                  std::string("ftp://x"), std::string("nonsense")}) {
    texts.push_back(outcome(client::get_json_with_api_key(base, "/p", key, settings())));
    texts.push_back(outcome(
        client::post_json_with_api_key(base, "/p", json::Value::object(), key, settings())));
  }
  texts.push_back(
      outcome(client::get_json_with_api_key(fails.url(), "/p", key + "\n", settings())));
  texts.push_back(outcome(
      client::post_json_with_api_key(fails.url(), "/p", json::Value(), key + "\n", settings())));
  for (const auto& text : texts) {
    EXPECT_EQ(text[0], '!');
    EXPECT_EQ(text.find(key), std::string::npos) << text;
  }
}

}  // namespace
