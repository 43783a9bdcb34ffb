// The proxy choice from the environment, and requests through HTTP and SOCKS proxies.
#include "client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

#include "http/proxy.hpp"
#include "support/http_server.hpp"
#include "support/socks_proxy.hpp"
#include "support/transport.hpp"

namespace {

using test_support::always;
using test_support::Env;
using test_support::header_names;
using test_support::outcome;
using test_support::settings;
using test_support::TestServer;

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
    const auto proxies = http::ProxySettings::from_env(env);
    const auto proxy = proxies.proxy_for(*url::Url::parse(c.url));
    EXPECT_EQ(proxy ? proxy->address : "", c.proxy);
  }
  const auto proxies =
      http::ProxySettings::from_env(settings({{"HTTP_PROXY", "http://us%40er:p%3Ass@p:1"}}).env);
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
  // Every kind of proxy that speaks SOCKS is among the cases.
  for (const http::ProxyKindInfo& row : http::kProxyKinds) {
    if (row.protocol == http::ProxyProtocol::Http) continue;
    EXPECT_TRUE(std::any_of(std::begin(cases), std::end(cases), [&row](const Case& c) {
      return c.scheme == row.scheme;
    })) << row.scheme;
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

}  // namespace
