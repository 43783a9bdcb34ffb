// One call's HTTP client: redirects, transport failures, reply heads and framings, time limits.
#include "client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "json/read.hpp"
#include "json/write.hpp"

#include "support/http_server.hpp"
#include "support/transport.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::always;
using test_support::outcome;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::settings;
using test_support::TestServer;

TEST(HttpClient, RedirectsFollowTheMethodRules) {
  struct Case {
    int status;
    http::Method method;
    std::string second_method;
    bool second_has_body;
  };
  const Case cases[] = {
      {301, http::Method::Post, "GET", false}, {302, http::Method::Post, "GET", false},
      {303, http::Method::Post, "GET", false}, {307, http::Method::Post, "POST", true},
      {308, http::Method::Post, "POST", true}, {301, http::Method::Get, "GET", false},
      {303, http::Method::Get, "GET", false},  {307, http::Method::Get, "GET", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer server([&c](const RecordedRequest& request) {
      if (request.target == "/start") return test_support::redirect(c.status, "/next#frag");
      return test_support::reply(200, R"({"done":true})");
    });
    const json::Value body = json::Value::object();
    const auto result =
        c.method == http::Method::Post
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
              c.second_has_body || (c.method == http::Method::Get && c.status != 303));
    EXPECT_EQ(second.body, c.second_has_body ? "{}" : "");
    EXPECT_EQ(*second.header("authorization"), "Bearer key");  // same host and port
    EXPECT_EQ(*second.header("referer"), server.url("/start"));
  }
}

TEST(HttpClient, TenRedirectsAreFollowedAndTheEleventhFails) {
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

TEST(HttpClient, CrossOriginRedirectDropsCredentials) {
  TestServer other(always(test_support::reply(200, "{}")));
  TestServer first(always(test_support::redirect(307, other.url("/landing"))));
  ASSERT_EQ(outcome(client::get_json_with_api_key(first.url(), "/x", "secret", settings())), "{}");
  const auto requests = other.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_EQ(*requests[0].header("referer"), first.url("/x"));
}

TEST(HttpClient, RedirectToAnotherSchemeIsABuilderError) {
  TestServer server(always(test_support::redirect(302, "ftp://files.example/x")));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
            "!get " + server.url() + "/x: builder error for url (" + server.url("/x") + ")");
}

TEST(HttpClient, RedirectWithoutUsableLocationIsTheFinalReply) {
  TestServer server(always(test_support::reply(302, R"({"moved":false})")));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())),
            R"(!request failed with status 302: {"moved":false})");
}

TEST(HttpClient, TransportFailures) {
  // A port that was just free: nothing listens there.
  std::string refused;
  {
    TestServer gone(always(test_support::reply(200, "{}")));
    refused = gone.url();
  }
  EXPECT_EQ(outcome(client::get_json_with_api_key(refused, "/x", "k", settings())),
            "!get " + refused + "/x: error sending request for url (" + refused + "/x)");
  // The request URL that the error names is the parsed URL, user name and password included
  // (percent-encoded as the URL serialiser writes them), as the base URL beside it shows them.
  const std::string with_password = "http://us%65r:pa55 word@" + refused.substr(7);
  const std::string parsed = "http://us%65r:pa55%20word@" + refused.substr(7);
  EXPECT_EQ(outcome(client::get_json_with_api_key(with_password, "/x", "k", settings())),
            "!get " + with_password + "/x: error sending request for url (" + parsed + "/x)");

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
TEST(HttpClient, ReplyHeadsAndFramings) {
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
      // What HTTP/1.1 lets a recipient accept: no reason phrase, with or without the space
      // after the code, and LF alone as the line end, in interim and final heads.
      {"HTTP/1.1 200\r\ncontent-length: 2\r\n\r\n[]", "[]"},
      {"HTTP/1.1 200 \r\ncontent-length: 2\r\n\r\n[]", "[]"},
      {"HTTP/1.1 200 OK\ncontent-length: 2\n\n[]", "[]"},
      {"HTTP/1.1 100\n\nHTTP/1.1 200\ncontent-length: 2\r\n\n[]", "[]"},
      {"HTTP/1.0 200\n\n[\"close\"]\n", R"(["close"])"},
      // ... while what is ambiguous stays refused, however the lines end.
      {"HTTP/1.1 200 OK\rcontent-length: 2\r\n\r\n[]", ""},
      {"HTTP/1.1 200 OK\ncontent-length: 2\ncontent-length: 3\n\n[]", ""},
      {"HTTP/1.1 200 OK\ncontent-length: 2\ntransfer-encoding: chunked\n\n[]", ""},
      {"HTTP/2 200\n\n[]", ""},
      {"HTTP/1.1 2000\ncontent-length: 2\n\n[]", ""},
      {"HTTP/1.1 20\ncontent-length: 2\n\n[]", ""},
      // Header values of any size under the head limit, a location among them.
      {"HTTP/1.1 200 OK\r\nx-big: " + std::string(70'000, 'a') + "\r\ncontent-length: 2\r\n\r\n[]",
       "[]"},
      {"HTTP/1.1 200 OK\r\nlocation: /" + std::string(70'000, 'a') +
           "\r\ncontent-length: 2\r\n\r\n[]",
       "[]"},
      {"HTTP/1.1 103 Early Hints\r\nlink: " + std::string(70'000, 'a') +
           "\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n[]",
       "[]"},
      {"HTTP/1.1 200 OK\r\nx-big: " + std::string(110'000, 'a') + "\r\n\r\n[]", ""},
      // Chunk sizes in either case of hex; a size beyond 64 bits or data that overruns its
      // chunk breaks the body.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n[1,2,3,44]\r\n0\r\n\r\n",
       "[1,2,3,44]"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000002\r\n[]\r\n0\r\n\r\n",
       "!read response body: error decoding response body"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[]\r\n0\r\n\r\n",
       "!read response body: error decoding response body"},
      // Chunk extensions and trailers are bounded; small ones are read past.
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n"
       "x-trailer: 1\r\n\r\n",
       "[]"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2;x=" + std::string(70'000, 'a') +
           "\r\n[]\r\n0\r\n\r\n",
       "!read response body: error decoding response body"},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\nx-trailer: " +
           std::string(70'000, 'a') + "\r\n\r\n",
       "!read response body: error decoding response body"},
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

// A large reply is read into the process's reply memory, with strings as views into the body;
// what comes out is exactly what the reader gives for the same text read the usual way, in
// both framings, and a large body that is no JSON is quoted whole.
TEST(HttpClient, LargeRepliesReadExactlyAsSmallOnes) {
  std::string body = "[";
  for (int k = 0; k < 3000; ++k) {
    body += std::string(k == 0 ? "" : ",") + R"({"text":"item \"quoted\" and caf\u00e9 )" +
            std::to_string(k) + R"(","n":)" + std::to_string(k * 7) +
            R"(,"plain":"a string without any escape in it","x":1.5e-3})";
  }
  body += "]";
  ASSERT_GT(body.size(), std::size_t{200} << 10);
  const auto expected = json::read_document(body);
  ASSERT_TRUE(expected);
  std::string chunked;
  for (std::size_t at = 0; at < body.size(); at += 10000) {
    const std::string piece = body.substr(at, 10000);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  const std::string cut = body.substr(0, body.size() - 1);
  const struct {
    std::string reply;
    std::string outcome;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
       json::to_text(*expected, json::Style::Compact)},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n" + chunked + "0\r\n\r\n",
       json::to_text(*expected, json::Style::Compact)},
      {"HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(cut.size()) + "\r\n\r\n" + cut,
       "!parse json response (status 200): " + json::read_document(cut).error().message +
           " body=" + cut},
  };
  for (const auto& c : cases) {
    TestServer server(always(Reply{{{0ms, c.reply}}}));
    EXPECT_TRUE(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings())) ==
                c.outcome);
  }
}

TEST(HttpClient, TimeLimits) {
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

}  // namespace
