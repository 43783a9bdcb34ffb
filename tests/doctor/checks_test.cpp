// The doctor's examination against realistic faults (the harness runs each and checks what
// every report must have). Each row names the step that must carry the verdict, words of its
// summary or details, and words of its advice.
#include "doctor/harness.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client.hpp"
#include "doctor/report.hpp"
#include "http/client.hpp"
#include "json/read.hpp"
#include "support/acceptor.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/private_names.hpp"
#include "support/process.hpp"
#include "support/socks_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"
#include "support/transport.hpp"
#include "util/text.hpp"

namespace {

using namespace std::chrono_literals;
using doctor::Verdict;
using test_support::Reply;
using test_support::TestServer;

using doctor_test::Case;
using doctor_test::kKey;
using doctor_test::kProxyPassword;
using doctor_test::kUrlPassword;
using doctor_test::Said;
using doctor_test::stored;

class Doctor : public doctor_test::DoctorHarness {};

// A service that answers as tervalin's does without a key.
Reply service_401() {
  return test_support::reply(401,
                             R"({"error":"unauthorized","message":"missing or invalid api key"})",
                             {"content-type: application/json"});
}

// A TCP server that takes connections and says nothing.
std::unique_ptr<test_support::Acceptor> silent_server() {
  return std::make_unique<test_support::Acceptor>([](int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
}

// A TCP server that answers whatever it gets with `bytes` (a plain-HTTP 400 to a TLS hello).
std::unique_ptr<test_support::Acceptor> answering_server(std::string bytes) {
  return std::make_unique<test_support::Acceptor>([bytes](int fd) {
    char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) <= 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
  });
}

std::string local(std::uint16_t port, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

TEST_F(Doctor, SlowConnectionsAndHandshakes) {
  std::string closed;
  {
    TestServer gone(test_support::always(service_401()));
    closed = gone.url();
  }
  test_support::FullListener black_hole;
  ASSERT_NE(black_hole.port(), 0);
  const auto silent = silent_server();
  const auto plain_http = answering_server("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
  const auto reset = std::make_unique<doctor_test::ResettingServer>();
  TestServer secure(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  TestServer hanging(test_support::always(Reply{{}, true}));
  const Case cases[] = {
      {"refused", closed, stored(kKey), "connection", Verdict::Problem,
       "refused: nothing listens on that port", "and that the service runs there"},
      {"refused, no key", closed, "", "connection", Verdict::Problem, "refused", "firewall"},
      {"black hole",
       local(black_hole.port()),
       stored(kKey),
       "connection",
       Verdict::Problem,
       "no answer within 1500 ms",
       "firewall",
       {},
       "",
       1500ms},
      {"silent TLS",
       local(silent->port(), "https"),
       stored(kKey),
       "TLS",
       Verdict::Problem,
       "no answer to the TLS hello within 1500 ms",
       "speaks TLS",
       {},
       "",
       1500ms},
      {"plain HTTP on a TLS URL", local(plain_http->port(), "https"), stored(kKey), "TLS",
       Verdict::Problem, "answered the TLS hello in plain HTTP", "use http://"},
      {"TLS on an HTTP URL", local(secure.port()), stored(kKey), "HTTP", Verdict::Problem, "",
       "https://"},
      {"reset on an HTTP URL", local(reset->port()), stored(kKey), "HTTP", Verdict::Problem,
       "reset the connection", "if this port speaks TLS, use https://"},
      {"HTTP silence",
       hanging.url(),
       "",
       "HTTP",
       Verdict::Problem,
       "no reply within 1500 ms",
       "holds the request",
       {},
       "",
       1500ms},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Doctor, Certificates) {
  const auto served = [&](const test_support::LeafSpec& spec) {
    return std::make_unique<TestServer>(test_support::always(service_401()), pki.leaf(spec));
  };
  auto self_signed = served({.names = {"127.0.0.1"}, .self_signed = true});
  auto other_name = served({.names = {"other.example"}});
  auto expired = served({.names = {"127.0.0.1"}, .expired = true});
  auto intermediate =
      served({.names = {"127.0.0.1"}, .intermediate = true, .intermediate_expired = true});
  auto early = served({.names = {"127.0.0.1"}, .not_yet_valid = true});
  auto good = served({.names = {"127.0.0.1"}});
  test_support::TestPki corporate("", "Corp Inspection CA");  // not compiled in
  TestServer intercepted(test_support::always(service_401()), corporate.leaf({"tervalin.com"}));
  TestServer private_ca(test_support::always(service_401()), corporate.leaf({"127.0.0.1"}));
  const std::string hosts = "127.0.0.1 localhost tervalin.com\n";
  const Case cases[] = {
      {"self-signed", self_signed->url(), stored(kKey), "TLS", Verdict::Problem, "self-signed",
       "no public CA issued"},
      {"wrong name", other_name->url(), stored(kKey), "TLS", Verdict::Problem,
       "name mismatch: the certificate names other.example, not 127.0.0.1",
       "check the base URL's host"},
      {"expired leaf", expired->url(), stored(kKey), "TLS", Verdict::Problem,
       "expired: the server's certificate CN=127.0.0.1,O=tervalin tests (valid ", "clock"},
      {"expired intermediate", intermediate->url(), stored(kKey), "TLS", Verdict::Problem,
       "expired: the certificate CN=tervalin test intermediate,O=tervalin tests", "clock"},
      {"not yet valid", early->url(), stored(kKey), "TLS", Verdict::Problem,
       "not yet valid: the server's certificate", "clock may be behind"},
      {"good TLS", good->url(), "", "TLS", Verdict::Ok, "led to the compiled-in root", ""},
      {"a private CA", private_ca.url(), stored(kKey), "TLS", Verdict::Problem,
       "stops at a certificate issued by CN=Corp Inspection CA,O=tervalin tests",
       "needs a certificate from a public CA"},
      {"interception of the default name",
       "https://tervalin.com:" + std::to_string(intercepted.port()),
       stored(kKey),
       "TLS",
       Verdict::Problem,
       "its top certificate was issued by CN=Corp Inspection CA,O=tervalin tests",
       "replaced the certificate of tervalin.com",
       {},
       hosts},
  };
  for (const Case& c : cases) check(c);
  // The dates are this machine's clock beside the failing certificate's own.
  const Said said = examine(cases[3]);
  EXPECT_NE(said.text.find("this machine's clock says 20"), std::string::npos) << said.text;
}

TEST_F(Doctor, Proxies) {
  TestServer good(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  TestServer plain(test_support::always(service_401()));
  const Reply wants = Reply{{{0ms,
                              "HTTP/1.1 407 Proxy Authentication Required\r\n"
                              "content-length: 0\r\nconnection: close\r\n\r\n"}}};
  TestServer refusing(test_support::always(wants));
  const std::string with_user =
      "http://alice:" + kProxyPassword + "@127.0.0.1:" + std::to_string(refusing.port());
  const std::string without_user = local(refusing.port());
  std::string closed;
  {
    TestServer gone(test_support::always(service_401()));
    closed = "http://user:" + kProxyPassword + "@127.0.0.1:" + std::to_string(gone.port());
  }
  test_support::TestProxy open_proxy;
  const std::string open_url =
      "http://user:" + kProxyPassword + "@127.0.0.1:" + std::to_string(open_proxy.port());
  test_support::TestSocksProxy socks({{"alice", "right"}});
  const std::string wrong_login =
      "socks5://alice:" + kProxyPassword + "@127.0.0.1:" + std::to_string(socks.port());
  test_support::TestPki other("", "another root");
  test_support::TestProxy untrusted_proxy(other.leaf({"127.0.0.1"}));
  const std::string tls_proxy = local(untrusted_proxy.port(), "https");
  const Case cases[] = {
      {"proxy 407 with credentials",
       good.url(),
       stored(kKey),
       "connection",
       Verdict::Problem,
       "the proxy refused the credentials of user alice",
       "check the user name and the password",
       {{"HTTPS_PROXY", with_user}}},
      {"proxy 407 without credentials",
       good.url(),
       stored(kKey),
       "connection",
       Verdict::Problem,
       "wants credentials",
       "HTTPS_PROXY=http://USER:PASSWORD@HOST:PORT",
       {{"HTTPS_PROXY", without_user}}},
      {"plain-HTTP proxy's 407",
       plain.url(),
       stored(kKey),
       "HTTP",
       Verdict::Problem,
       "refused the credentials of user alice",
       "check the user name",
       {{"HTTP_PROXY", with_user}, {"NO_PROXY", ""}}},
      {"proxy refuses connections",
       good.url(),
       stored(kKey),
       "connection",
       Verdict::Problem,
       "to the proxy",
       "",
       {{"HTTPS_PROXY", closed}}},
      {"proxy for a loopback service",
       plain.url(),
       stored(kKey),
       "proxy",
       Verdict::Warning,
       "go through the proxy",
       "NO_PROXY=127.0.0.1",
       {{"HTTP_PROXY", open_url}}},
      {"a proxy's own handshake",
       good.url(),
       stored(kKey),
       "TLS",
       Verdict::Problem,
       "the proxy's handshake (" + tls_proxy + "): the chain the server sent stops at",
       "public CA",
       {{"HTTPS_PROXY", tls_proxy}}},
      {"a SOCKS proxy that refuses the login",
       plain.url(),
       "",
       "HTTP",
       Verdict::Problem,
       "the SOCKS proxy did not open the way: authentication failed",
       "its user name and password",
       {{"ALL_PROXY", wrong_login}}},
      {"a shadowed lower-case variable",
       good.url(),
       "",
       "proxy",
       Verdict::Warning,
       "https_proxy (http://127.0.0.1:1) differs from HTTPS_PROXY",
       "to the same proxy, or unset one",
       {{"HTTPS_PROXY", open_url}, {"https_proxy", "http://127.0.0.1:1"}, {"NO_PROXY", ""}}},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Doctor, Replies) {
  TestServer html(test_support::always(
      test_support::reply(200, "<html>hello</html>", {"content-type: text/html"})));
  TestServer login(test_support::always(
      test_support::reply(200, "<html>log in</html>", {"content-type: text/html"})));
  TestServer portal(test_support::always(test_support::redirect(302, login.url("/login"))));
  TestServer gateway(test_support::always(
      test_support::reply(502, "<html>Bad Gateway</html>", {"content-type: text/html"})));
  TestServer refusing(test_support::always(
      test_support::reply(401, R"({"error":"unauthorized","message":"unknown api key"})",
                          {"content-type: application/json"})));
  TestServer service(test_support::always(service_401()));
  TestServer missing(test_support::always(
      test_support::reply(404, R"({"error":"not_found","message":"no such route"})",
                          {"content-type: application/json"})));
  const std::string with_password = "http://user:" + kUrlPassword + "@127.0.0.1:";
  TestServer looping(test_support::always(test_support::redirect(302, "/again")));
  TestServer elsewhere(test_support::always(test_support::redirect(302, "ftp://files.example/")));
  const Case cases[] = {
      {"a service without a key", service.url(), "", "HTTP", Verdict::Ok,
       "401, application/json, 63 bytes, one JSON document: a tervalin service answers", ""},
      {"HTML without a key", html.url(), "", "HTTP", Verdict::Problem, "not one JSON document",
       "another server than the tervalin service"},
      {"portal 302", portal.url(), "", "HTTP", Verdict::Problem,
       "redirect: 302 to " + login.url("/login"), "captive portal"},
      {"HTML 502", gateway.url(), stored(kKey), "HTTP", Verdict::Problem,
       "502, text/html, 24 bytes, not one JSON document", "try again later"},
      {"401 with a message", refusing.url(), stored(kKey, "https://tervalin.com"), "HTTP",
       Verdict::Problem, "the service refused the key (\"unknown api key\")",
       "--base-url https://tervalin.com"},
      {"a wrong path", missing.url(), stored(kKey), "HTTP", Verdict::Problem, "no such endpoint",
       "the base URL's path"},
      {"redirects without end", with_password + std::to_string(looping.port()), "", "HTTP",
       Verdict::Problem, "more than 10 redirects", "a loop of redirects"},
      {"a redirect to another scheme", with_password + std::to_string(elsewhere.port()), "", "HTTP",
       Verdict::Problem, "not http or https", "check it"},
  };
  for (const Case& c : cases) check(c);
}

TEST_F(Doctor, ConfigurationFiles) {
  TestServer service(test_support::always(
      test_support::reply(200, R"({"account":{}})", {"content-type: application/json"})));
  const Case cases[] = {
      {"a byte-order mark", service.url(), "\xEF\xBB\xBF" + stored(kKey), "configuration",
       Verdict::Problem, "byte-order mark", "without a byte-order mark"},
      {"a key with a line end", service.url(), stored(kKey + "\n"), "configuration",
       Verdict::Problem, "a control character or a line end", "import the key again"},
      {"another user's readable file",
       service.url(),
       stored(kKey),
       "configuration",
       Verdict::Warning,
       "others than its owner can read the key",
       "belongs to nobody",
       {},
       "",
       10s,
       [](const std::string& path) {
         ::chmod(path.c_str(), 0644);
         (void)!::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup);
       }},
      {"my own readable file",
       service.url(),
       stored(kKey),
       "configuration",
       Verdict::Warning,
       "others than its owner can read the key",
       "chmod 600",
       {},
       "",
       10s,
       [](const std::string& path) { ::chmod(path.c_str(), 0644); }},
      // Last: it opens the directory to everyone.
      {"a link that another user planted in a directory that others can write",
       service.url(),
       stored(kKey),
       "configuration",
       Verdict::Problem,
       "is owned by user nobody (uid 65534), not by you, in a directory that others can write",
       "remove the link",
       {},
       "",
       10s,
       [](const std::string& path) {
         const std::string target = path + ".target";
         (void)!::rename(path.c_str(), target.c_str());
         (void)!::symlink(target.c_str(), path.c_str());
         (void)!::lchown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup);
         (void)!::chmod(std::string(*util::parent_dir(path)).c_str(), 01777);
       }},
  };
  for (const Case& c : cases) {
    if ((c.name == "another user's readable file" || c.name.starts_with("a link that another")) &&
        ::geteuid() != 0) {
      continue;
    }
    check(c);
  }
}

// Bytes that a terminal obeys, from a certificate's names and a reply's Content-Type, reach
// neither output as they are.
TEST_F(Doctor, HostileBytesAreShownAsEscapes) {
  TestServer hostile_cert(test_support::always(service_401()),
                          pki.leaf({.names = {"evil\x1b]0;owned\x07.test"},
                                    .self_signed = true,
                                    .common_name = "\x1b[2J\x9b"
                                                   "31m\r\nfake line"}));
  TestServer hostile_type(test_support::always(test_support::reply(200, "<html></html>",
                                                                   {"content-type: text/html\x9b"
                                                                    "2J\xc2\x9b"
                                                                    "31m"})));
  const Case in_certificate{"in a certificate", hostile_cert.url(), stored(kKey),         "TLS",
                            Verdict::Problem,   "self-signed",      "no public CA issued"};
  const Case in_type{"in a content type",     hostile_type.url(), "", "HTTP", Verdict::Problem,
                     "not one JSON document", "another server"};
  check(in_certificate);
  check(in_type);
  const std::string certificate_text = examine(in_certificate).text;
  EXPECT_NE(certificate_text.find("CN=\\1B[2J\\C2\\9B31m\\0D\\0Afake line"), std::string::npos)
      << certificate_text;
  EXPECT_NE(certificate_text.find("evil\\u001b]0;owned\\u0007.test"), std::string::npos)
      << certificate_text;
  const std::string type_text = examine(in_type).text;
  EXPECT_NE(type_text.find("text/html\\x9b2J\\u009b31m"), std::string::npos) << type_text;
}

// A chain refused by a rule of Mozilla's about its root is told as that rule, with the root,
// its date or its names, and what the certificate has instead.
TEST_F(Doctor, RefusalsByMozillasRulesAreNamed) {
  const auto constraints = test_support::permitted_dns_der({".inside.test"});
  anchor.imposed_name_constraints = constraints;
  anchor.permitted_names = ".inside.test";
  TestServer outside(test_support::always(service_401()),
                     pki.leaf({"127.0.0.1", "a.outside.test"}));
  check({"outside the root's names", outside.url(), stored(kKey), "TLS", Verdict::Problem,
         "the root tervalin test root may only be used for names under .inside.test, and the "
         "certificate names 127.0.0.1, a.outside.test",
         "a CA that Mozilla trusts for it"});
  anchor.imposed_name_constraints = {};
  anchor.server_distrust_after = ::time(nullptr) - 24 * 3600;
  TestServer late(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  check({"issued after the root's date", late.url(), stored(kKey), "TLS", Verdict::Problem,
         "the root tervalin test root is distrusted by Mozilla for certificates issued after ",
         "a CA that Mozilla trusts for it"});
}

TEST_F(Doctor, ANameThatDoesNotResolve) {
  check({"NXDOMAIN",
         "http://nowhere.test:8080",
         stored(kKey),
         "name resolution",
         Verdict::Problem,
         "nowhere.test: no such name",
         "/etc/hosts",
         {},
         "127.0.0.1 localhost\n"});
}

// The stand-in service, healthy: every step is ok (TLS has nothing to do over plain HTTP), with
// the key it handed out and without any.
TEST_F(Doctor, AgainstTheStandIn) {
  test_support::BackgroundProcess standin(TERVALIN_STANDIN, {"--port", "0"});
  const std::string banner = standin.read_line();
  const auto at = banner.find("http://");
  ASSERT_NE(at, std::string::npos) << banner;
  const std::string base = banner.substr(at);
  json::Value body = json::Value::object(8);
  body.set("auth_mode", "api_key_only");
  body.set("contact_email", json::Value());
  body.set("expected_text", json::Value());
  body.set("interval_seconds", std::uint64_t{60});
  body.set("mode", "http");
  body.set("target_url", "https://x.example");
  body.set("watch_name", json::Value());
  body.set("webhook_url", json::Value());
  const auto made = client::post_json_with_api_key(base, "/watch/api/start", body, std::nullopt,
                                                   test_support::settings());
  ASSERT_TRUE(made) << made.error().message;
  const std::string key(made->root().find("account")->find("api_key")->find("token")->as_string());
  const Said healthy = examine({"healthy", base, stored(key), "HTTP", Verdict::Ok, "", ""});
  EXPECT_NE(
      healthy.text.find("[ok]      HTTP            GET /watch/api/account: 200, application/json"),
      std::string::npos)
      << healthy.text;
  EXPECT_NE(healthy.text.find("result: no problem found\n"), std::string::npos) << healthy.text;
  check({"no key yet", base, "", "HTTP", Verdict::Ok, "a tervalin service answers", ""});
  check({"password in the URL", "http://user:" + kUrlPassword + "@" + base.substr(7), stored(key),
         "base URL", Verdict::Warning, "holds a user name or password", "leave credentials out"});
  check({"401", base, stored(kKey), "HTTP", Verdict::Problem, "does not take the stored key",
         "import the key"});
}

}  // namespace
