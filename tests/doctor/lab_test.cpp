// A lab of failures as users meet them, drawn from the documented failure lists (the
// resolver's answers and RFC 6890's special addresses; connection errors; an HTTP proxy's
// statuses to CONNECT, Squid's error pages among them; TLS alerts of RFC 8446 §6 and OpenSSL's
// verification errors; the statuses of RFC 9110 and RFC 6585 with their headers; the errno
// values of opening and reading a file), each on loopback with the server, proxy or file that
// makes it. A row is judged by what a right diagnosis has: the step blamed, the cause named and
// words of the advice that point at the fix; the harness adds what every report must have (no
// secret, valid JSON that agrees with the text, a verdict that `tervalin account status` bears
// out).
//
// TERVALIN_LAB_TABLE=FILE appends one line a row: the case, the step, the cause and the advice.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "doctor/harness.hpp"
#include "json/read.hpp"
#include "support/acceptor.hpp"
#include "support/http_server.hpp"
#include "support/other_user.hpp"
#include "support/socks_proxy.hpp"
#include "support/temp_dir.hpp"
#include "support/transport.hpp"
#include "util/text.hpp"

namespace {

using doctor::Verdict;
using doctor_test::Case;
using doctor_test::kKey;
using doctor_test::kProxyPassword;
using doctor_test::kUrlPassword;
using doctor_test::stored;
using test_support::Reply;
using test_support::TestServer;
using namespace std::chrono_literals;

// A service as tervalin's answers without a key.
Reply service_401() {
  return test_support::reply(401,
                             R"({"error":"unauthorized","message":"missing or invalid api key"})",
                             {"content-type: application/json"});
}

Reply json_reply(int status, const std::string& body, std::vector<std::string> headers = {}) {
  headers.emplace_back("content-type: application/json");
  return test_support::reply(status, body, headers);
}

// An error page as nginx sends it; `title` is its status line's code and reason.
Reply html_reply(const std::string& title, const std::vector<std::string>& headers = {}) {
  const std::string body = "<html><head><title>" + title + "</title></head><body><center><h1>" +
                           title +
                           "</h1></center><hr><center>nginx/1.22.1</center></body></html>\r\n";
  std::string head =
      "HTTP/1.1 " + title + "\r\nServer: nginx/1.22.1\r\nContent-Type: text/html\r\n";
  for (const std::string& header : headers) head += header + "\r\n";
  return Reply{{{0ms, head + "Content-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body}}};
}

// A reply head as Squid 5 sends it for one of its error pages.
Reply squid_error(const std::string& status, const std::string& error,
                  const std::string& extra = "") {
  const std::string body = "<html><body>squid: " + error + "</body></html>";
  return Reply{
      {{0ms, "HTTP/1.1 " + status +
                 "\r\nServer: squid/5.7\r\nMime-Version: 1.0\r\n"
                 "Content-Type: text/html;charset=utf-8\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\nX-Squid-Error: " + error + "\r\n" + extra +
                 "Vary: Accept-Language\r\nContent-Language: en\r\n"
                 "Connection: close\r\n\r\n" +
                 body}}};
}

// A server that answers every request with `bytes` as they are, then closes.
std::unique_ptr<test_support::Acceptor> raw_server(std::string bytes) {
  return std::make_unique<test_support::Acceptor>([bytes](int fd) {
    char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) <= 0) return;
    (void)!::write(fd, bytes.data(), bytes.size());
  });
}

// An SSH server: it greets each connection first, and ends one whose client says something
// else than its own greeting.
std::unique_ptr<test_support::Acceptor> ssh_server() {
  return std::make_unique<test_support::Acceptor>([](int fd) {
    const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
    (void)!::write(fd, banner.data(), banner.size());
    char buffer[4096];
    if (::read(fd, buffer, sizeof buffer) <= 0) return;
    const std::string refusal = "Invalid SSH identification string.\r\n";
    (void)!::write(fd, refusal.data(), refusal.size());
  });
}

// A port where nothing listens (a server's, just stopped).
std::uint16_t closed_port() {
  TestServer gone(test_support::always(service_401()));
  return gone.port();
}

std::string local(std::uint16_t port, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port);
}

class DoctorLab : public doctor_test::DoctorHarness {
 protected:
  void row(const Case& c) {
    const doctor_test::Said said = check(c);
    const char* table = std::getenv("TERVALIN_LAB_TABLE");
    if (table == nullptr || said.text.starts_with("skip: ")) return;
    const auto document = json::read_document(said.json);
    if (!document) return;
    for (const json::Value& step : document->find("steps")->items()) {
      if (step.find("name")->as_string() != c.step) continue;
      const json::Value* advice = step.find("advice");
      std::FILE* out = std::fopen(table, "a");
      if (out == nullptr) return;
      std::fprintf(out, "%s\t%s\t%s\t%s\t%s\n", c.name.c_str(), c.step.c_str(),
                   std::string(step.find("facts")->find("cause")->is_string()
                                   ? step.find("facts")->find("cause")->as_string()
                                   : "-")
                       .c_str(),
                   std::string(step.find("summary")->as_string()).c_str(),
                   advice->is_string() ? std::string(advice->as_string()).c_str() : "");
      std::fclose(out);
    }
  }
};

// Names: a blocker's answer, the service's own name on this machine, a proxy's name that does
// not resolve, a certificate's wildcard one level off, a server that knows another name.
TEST_F(DoctorLab, Names) {
  const std::uint16_t closed = closed_port();
  TestServer service(test_support::always(service_401()), pki.leaf({"*.lab.test"}));
  auto sni = pki.leaf({"api.lab.test"});
  sni->server_name_only = "www.lab.test";
  TestServer other_name(test_support::always(service_401()), sni);
  const std::string hosts =
      "127.0.0.1 localhost tervalin.com a.b.lab.test api.lab.test\n0.0.0.0 ads.lab.test\n";
  const Case cases[] = {
      {.name = "a DNS blocker answers 0.0.0.0 for the host",
       .base_url = "http://ads.lab.test:" + std::to_string(closed),
       .config = stored(kKey),
       .step = "name resolution",
       .verdict = Verdict::Problem,
       .words = "the answer a DNS blocker gives",
       .advice = "remove the line for ads.lab.test from /etc/hosts",
       .hosts = hosts,
       .cause = "resolution.blocked"},
      {.name = "the service's own name points at this machine, where nothing listens",
       .base_url = "https://tervalin.com:" + std::to_string(closed),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "tervalin.com, the service's own name, leads to this machine",
       .advice = "remove the line for tervalin.com from /etc/hosts",
       .hosts = hosts,
       .cause = "connection.service_name_local"},
      {.name = "HTTPS_PROXY names a host that does not resolve",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "name resolution",
       .verdict = Verdict::Problem,
       .words = "proxy.corp.test: no such name",
       .advice = "check the host name in the proxy URL",
       .env = {{"HTTPS_PROXY", "http://proxy.corp.test:3128"}},
       .hosts = hosts,
       .cause = "resolution.no_such_name"},
      {.name = "a wildcard certificate one level above the host",
       .base_url = "https://a.b.lab.test:" + std::to_string(service.port()),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "the certificate names *.lab.test, not a.b.lab.test",
       .advice = "check the base URL's host",
       .hosts = hosts,
       .cause = "tls.name_mismatch"},
      {.name = "a server that serves another name only (unrecognized_name)",
       .base_url = "https://api.lab.test:" + std::to_string(other_name.port()),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "alert 112 unrecognized_name",
       .advice = "this server has no certificate for it",
       .hosts = hosts,
       .cause = "tls.unknown_name"},
  };
  for (const Case& c : cases) row(c);
}

// Proxies: a web server named as one, Squid's error pages to CONNECT and to a plain request, a
// gateway's 502 and 504, a kind tervalin does not speak, a SOCKS proxy named as an HTTP one and
// one that cannot reach the host, Squid's demand for credentials.
TEST_F(DoctorLab, Proxies) {
  TestServer service(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  TestServer plain_service(test_support::always(service_401()));
  TestServer web_server(test_support::always(html_reply("400 Bad Request")));
  TestServer dns_fail(
      test_support::always(squid_error("503 Service Unavailable", "ERR_DNS_FAIL 0")));
  TestServer connect_fail(
      test_support::always(squid_error("503 Service Unavailable", "ERR_CONNECT_FAIL 111")));
  TestServer denied(test_support::always(squid_error("403 Forbidden", "ERR_ACCESS_DENIED 0")));
  TestServer cannot_forward(
      test_support::always(squid_error("500 Internal Server Error", "ERR_CANNOT_FORWARD 0")));
  TestServer tinyproxy(test_support::always(Reply{
      {{0ms,
        "HTTP/1.1 500 Unable to connect\r\nServer: tinyproxy/1.11.1\r\nContent-Type: text/html\r\n"
        "Connection: close\r\n\r\n<html><head><title>500 Unable to "
        "connect</title></head></html>"}}}));
  TestServer bad_gateway(test_support::always(html_reply("502 Bad Gateway")));
  TestServer timeout(test_support::always(html_reply("504 Gateway Time-out")));
  TestServer wants_login(test_support::always(
      squid_error("407 Proxy Authentication Required", "ERR_CACHE_ACCESS_DENIED 0",
                  "Proxy-Authenticate: Basic realm=\"Squid proxy-caching web server\"\r\n")));
  test_support::TestSocksProxy socks;
  const std::uint16_t closed = closed_port();
  const auto via = [](const TestServer& proxy) {
    return test_support::Env{{"HTTPS_PROXY", local(proxy.port())}};
  };
  const Case cases[] = {
      {.name = "HTTPS_PROXY names a web server, not a proxy",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "Server: nginx/1.22.1",
       .advice = "check that HTTPS_PROXY names a proxy and its port",
       .env = via(web_server),
       .cause = "connection.proxy_no_connect"},
      {.name = "Squid cannot resolve the service's host (ERR_DNS_FAIL)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "could not resolve 127.0.0.1",
       .advice = "the proxy cannot resolve or reach it",
       .env = via(dns_fail),
       .cause = "connection.proxy_cannot_reach"},
      {.name = "Squid cannot forward to the service's host (ERR_CANNOT_FORWARD)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "500 Internal Server Error; ERR_CANNOT_FORWARD 0",
       .advice = "the proxy cannot resolve or reach it",
       .env = via(cannot_forward),
       .cause = "connection.proxy_cannot_reach"},
      {.name = "tinyproxy cannot connect to the service (500 Unable to connect)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "could not resolve or reach 127.0.0.1 (500 Unable to connect)",
       .advice = "the proxy cannot resolve or reach it",
       .env = via(tinyproxy),
       .cause = "connection.proxy_cannot_reach"},
      {.name = "Squid gets no connection to the service (ERR_CONNECT_FAIL)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "got no connection to 127.0.0.1 port " + std::to_string(service.port()),
       .advice = "the host is down, or does not let the proxy in",
       .env = via(connect_fail),
       .cause = "connection.proxy_no_answer_from_host"},
      {.name = "Squid's rules allow CONNECT to port 443 alone",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "refused the tunnel by its rules (403 Forbidden)",
       .advice = "ask the proxy's keeper to let CONNECT through",
       .env = via(denied),
       .cause = "connection.proxy_forbids"},
      {.name = "a proxy answers CONNECT with 502 Bad Gateway",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "(502 Bad Gateway, RFC 9110 §15.6.3)",
       .advice = "check the host in the base URL",
       .env = via(bad_gateway),
       .cause = "connection.proxy_cannot_reach"},
      {.name = "a proxy answers CONNECT with 504 Gateway Timeout",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "(504 Gateway Time-out, RFC 9110 §15.6.5)",
       .advice = "the host is down",
       .env = via(timeout),
       .cause = "connection.proxy_no_answer_from_host"},
      {.name = "Squid as the HTTP proxy cannot resolve the host of a plain-HTTP service",
       .base_url = plain_service.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "ERR_DNS_FAIL",
       .advice = "the proxy cannot resolve or reach it",
       .env = {{"HTTP_PROXY", local(dns_fail.port())}, {"NO_PROXY", ""}},
       .cause = "connection.proxy_cannot_reach"},
      {.name = "Squid wants a login that is not given",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "Proxy-Authenticate: Basic realm=\"Squid proxy-caching web server\"",
       .advice = "HTTPS_PROXY=http://USER:PASSWORD@HOST:PORT",
       .env = via(wants_login),
       .cause = "connection.proxy_wants_credentials"},
      {.name = "HTTPS_PROXY with a scheme tervalin does not speak (ftp://)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "proxy",
       .verdict = Verdict::Problem,
       .words = "is no kind of proxy tervalin speaks",
       .advice = "socks5h",
       .env = {{"HTTPS_PROXY", "ftp://127.0.0.1:" + std::to_string(closed)}},
       .cause = "proxy.unsupported"},
      {.name = "a SOCKS proxy given as an HTTP proxy (http:// for a SOCKS port)",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "did not answer CONNECT",
       .advice = "socks5h://",
       .env = {{"HTTPS_PROXY", local(socks.port())}},
       .cause = "connection.proxy_silent"},
      {.name = "a SOCKS proxy that cannot reach the service's port",
       .base_url = local(closed),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "the SOCKS proxy did not open the way",
       .advice = "ask the proxy's keeper",
       .env = {{"ALL_PROXY", "socks5://127.0.0.1:" + std::to_string(socks.port())},
               {"NO_PROXY", ""}},
       .cause = "http.socks_refused"},
  };
  for (const Case& c : cases) row(c);
}

// Handshakes: a chain without its intermediate (with and without a caIssuers URL), a private
// root sent along, a client certificate asked for under TLS 1.3 and 1.2, a server of TLS 1.1, one
// with ciphers of RSA key exchange alone, one of HTTP/2 alone, an SSH port, a reset, a
// certificate whose name holds bidi controls.
TEST_F(DoctorLab, Handshakes) {
  const auto served = [&](const std::shared_ptr<test_support::TlsIdentity>& identity) {
    return std::make_unique<TestServer>(test_support::always(service_401()), identity);
  };
  auto with_url = served(pki.leaf({.names = {"127.0.0.1"},
                                   .intermediate = true,
                                   .send_intermediate = false,
                                   .issuer_url = "http://ca.lab.test/intermediate.der"}));
  auto without_url =
      served(pki.leaf({.names = {"127.0.0.1"}, .intermediate = true, .send_intermediate = false}));
  test_support::TestPki lab_root("", "Lab Private Root");
  auto private_chain = lab_root.leaf({"127.0.0.1"});
  private_chain->chain_der.push_back(lab_root.root_der());
  auto private_root = served(private_chain);
  auto asks13 = pki.leaf({"127.0.0.1"});
  asks13->require_client_certificate = true;
  auto client13 = served(asks13);
  auto asks12 = pki.leaf({"127.0.0.1"});
  asks12->require_client_certificate = true;
  asks12->max_version = TLS1_2_VERSION;
  auto client12 = served(asks12);
  auto old = pki.leaf({"127.0.0.1"});
  old->max_version = TLS1_1_VERSION;
  auto tls11 = served(old);
  auto rsa = pki.leaf({"127.0.0.1"});
  rsa->max_version = TLS1_2_VERSION;
  rsa->ciphers = "AES128-GCM-SHA256:AES256-SHA";
  auto rsa_only = served(rsa);
  auto h2 = pki.leaf({"127.0.0.1"});
  h2->alpn_only = "h2";
  auto h2_only = served(h2);
  const auto ssh = ssh_server();
  const auto reset = std::make_unique<doctor_test::ResettingServer>();
  auto bidi =
      served(pki.leaf({.names = {"127.0.0.1", "pay\u202Egnp.lab.test", "\u2066x\u2069.lab.test"},
                       .self_signed = true}));
  const Case cases[] = {
      {.name = "the server sends its certificate without the intermediate",
       .base_url = with_url->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "http://ca.lab.test/intermediate.der (Authority Information Access)",
       .advice = "configure the whole chain",
       .cause = "tls.chain_incomplete",
       .more_advice = {"fullchain.pem"}},
      {.name = "the chain stops short, and nothing tells where its issuer is",
       .base_url = without_url->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "stops at a certificate issued by CN=tervalin test intermediate",
       .advice = "configure the whole chain",
       .cause = "tls.chain_incomplete_or_private_ca",
       .more_advice = {"a certificate from a public CA"}},
      {.name = "a private root sent along with the chain",
       .base_url = private_root->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "CN=Lab Private Root",
       .advice = "the server needs a certificate from a public CA",
       .cause = "tls.untrusted_root"},
      {.name = "a TLS 1.3 server that requires a client certificate",
       .base_url = client13->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "asked for a client certificate",
       .advice = "tervalin never presents a client certificate",
       .cause = "tls.client_certificate"},
      {.name = "a TLS 1.2 server that requires a client certificate",
       .base_url = client12->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "asked for a client certificate",
       .advice = "tervalin never presents a client certificate",
       .cause = "tls.client_certificate"},
      {.name = "a server that speaks TLS 1.1 at most",
       .base_url = tls11->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "alert 70 protocol_version",
       .advice = "TLS 1.2 or 1.3",
       .cause = "tls.no_version"},
      {.name = "a server with RSA key exchange ciphers alone",
       .base_url = rsa_only->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "no cipher in common",
       .advice = "ECDHE key exchange",
       .cause = "tls.no_cipher"},
      {.name = "a server of HTTP/2 alone (ALPN h2)",
       .base_url = h2_only->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "alert 120 no_application_protocol",
       .advice = "ALPN http/1.1",
       .cause = "tls.no_http11"},
      {.name = "https:// to an SSH port",
       .base_url = local(ssh->port(), "https"),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "the server greets in SSH, not TLS",
       .advice = "a port that speaks TLS",
       .cause = "tls.not_tls"},
      {.name = "a filter that resets TLS connections",
       .base_url = local(reset->port(), "https"),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "reset the connection during the TLS handshake",
       .advice = "whether TLS to this host is blocked here",
       .cause = "tls.reset"},
      {.name = "a certificate whose name holds bidi controls",
       .base_url = bidi->url(),
       .config = stored(kKey),
       .step = "TLS",
       .verdict = Verdict::Problem,
       .words = "self-signed",
       .advice = "no public CA issued",
       .cause = "tls.self_signed"},
  };
  for (const Case& c : cases) row(c);
}

// Replies: a redirect to https that drops the key, a limit with Retry-After, maintenance with
// the service's message, bodies cut short, a password-protected or forbidding web server, a
// wrong path, the service's failure, a server that answers without a key, an HTTP/2 server, an
// SSH port over http://.
TEST_F(DoctorLab, Replies) {
  TestServer secure(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  TestServer to_https(
      test_support::always(test_support::redirect(301, secure.url("/watch/api/account"))));
  TestServer limited(test_support::always(json_reply(
      429, R"({"error":"rate_limited","message":"too many requests"})", {"retry-after: 120"})));
  TestServer maintenance(test_support::always(
      json_reply(503, R"({"error":"maintenance","message":"down for maintenance until 14:00 UTC"})",
                 {"retry-after: Wed, 06 Jan 2027 14:00:00 GMT"})));
  TestServer cut(test_support::always(
      Reply{{{0ms,
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 500\r\n"
              "connection: close\r\n\r\n{\"account\":"}}}));
  TestServer cut_chunked(test_support::always(
      Reply{{{0ms,
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\n"
              "transfer-encoding: chunked\r\n\r\n10\r\n{\"account\":{}}  \r\n"}}}));
  TestServer basic(test_support::always(
      html_reply("401 Authorization Required", {"www-authenticate: Basic realm=\"staff only\""})));
  TestServer forbidding(test_support::always(html_reply("403 Forbidden")));
  TestServer not_found(test_support::always(html_reply("404 Not Found")));
  TestServer failing(test_support::always(
      json_reply(500, R"({"error":"internal","message":"database unavailable"})")));
  TestServer open(test_support::always(json_reply(200, R"({"ok":true})")));
  const auto h2c = raw_server(std::string("\0\0\x06\x04\0\0\0\0\0\0\x03\0\0\0\x64", 15) +
                              std::string("\0\0\x08\x07\0\0\0\0\0\0\0\0\0\0\0\0\x01", 17));
  const auto ssh = ssh_server();
  const Case cases[] = {
      {.name = "an http:// base URL that redirects to https://",
       .base_url = to_https.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "the key itself was not refused",
       .advice = "--base-url " + secure.url() + " ",
       .cause = "http.key_dropped_by_redirect"},
      {.name = "the service limits requests (429, Retry-After: 120)",
       .base_url = limited.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "\"too many requests\"",
       .advice = "in 120 seconds",
       .cause = "http.rate_limited"},
      {.name = "the service is down for maintenance (503, a date in Retry-After)",
       .base_url = maintenance.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "down for maintenance until 14:00 UTC",
       .advice = "after Wed, 06 Jan 2027 14:00:00 GMT",
       .cause = "http.unavailable"},
      {.name = "a body cut short of its Content-Length",
       .base_url = cut.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "broke off before its end",
       .advice = "try again",
       .cause = "http.body_cut_short"},
      {.name = "a chunked body cut before its last chunk",
       .base_url = cut_chunked.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "broke off before its end",
       .advice = "a proxy or filter on the way",
       .cause = "http.body_cut_short"},
      {.name = "a web server that asks for a password (Basic)",
       .base_url = basic.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "WWW-Authenticate: Basic realm=\"staff only\"",
       .advice = "check the base URL",
       .cause = "http.password_asked"},
      {.name = "a web server that forbids the path (403, HTML)",
       .base_url = forbidding.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "a server that is not the service forbids the request",
       .advice = "check the base URL",
       .cause = "http.forbidden_by_server"},
      {.name = "a base URL with a path that leads nowhere (404, HTML)",
       .base_url = not_found.url("/api/v2"),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "no page at /watch/api/account",
       .advice = "check the base URL and its path",
       .cause = "http.no_such_page"},
      {.name = "the service fails (500 with its message)",
       .base_url = failing.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "\"database unavailable\"",
       .advice = "try again later",
       .cause = "http.service_failing"},
      {.name = "a server that answers without a key",
       .base_url = open.url(),
       .config = "",
       .step = "HTTP",
       .verdict = Verdict::Warning,
       .words = "answered without a key",
       .advice = "leads to the tervalin service",
       .cause = "http.answer_without_key"},
      {.name = "a server of HTTP/2 alone over http://",
       .base_url = local(h2c->port()),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "no reply that is HTTP/1.1: the server greets in HTTP/2 alone",
       .advice = "does not speak HTTP/1.1",
       .cause = "http.not_http"},
      {.name = "http:// to an SSH port",
       .base_url = local(ssh->port()),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "the server greets in SSH",
       .advice = "does not speak HTTP/1.1",
       .cause = "http.not_http"},
  };
  for (const Case& c : cases) row(c);
}

// What a server says is data: the key it repeats is shown as its preview, a message of 20 MB
// is cut, bidi controls are escaped; a password of a stored base URL is never shown.
TEST_F(DoctorLab, WhatServersSay) {
  TestServer echo_401(test_support::always(
      json_reply(401, R"({"error":"unauthorized","message":"unknown api key )" + kKey + "\"}")));
  TestServer echo_400(test_support::always(json_reply(
      400,
      R"({"error":"bad_request","message":"cannot parse authorization: Bearer )" + kKey + "\"}")));
  TestServer echo_403(
      test_support::always(json_reply(403, R"({"error":"the key )" + kKey + " is suspended\"}")));
  TestServer echo_429(test_support::always(
      json_reply(429, R"({"error":"rate_limited","message":"slow down, )" + kKey + "\"}")));
  TestServer huge(test_support::always(json_reply(
      401, R"({"error":"unauthorized","message":")" + std::string(20 << 20, 'x') + "\"}")));
  TestServer bidi(test_support::always(json_reply(
      401, "{\"error\":\"unauthorized\",\"message\":\"key \u202Edeyovér\u202C \u2067x\u2069\"}")));
  TestServer refusing(test_support::always(
      json_reply(401, R"({"error":"unauthorized","message":"unknown api key"})")));
  TestServer bearer(test_support::always(
      json_reply(401, R"({"error":"unauthorized"})",
                 {"www-authenticate: Bearer realm=\"tervalin\", error=\"invalid_token\", "
                  "error_description=\"unknown token " +
                  kKey + "\""})));
  TestServer with_password(test_support::always(test_support::redirect(
      302, "http://admin:" + kUrlPassword + "@127.0.0.1:" + std::to_string(refusing.port()) +
               "/watch/api/account")));
  const Case cases[] = {
      {.name = "a 401 whose message repeats the key",
       .base_url = echo_401.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "unknown api key KEYSECRE...ctor",
       .advice = "tervalin auth import-key KEY",
       .cause = "http.key_refused"},
      {.name = "a 400 whose message repeats the authorization line",
       .base_url = echo_400.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "Bearer KEYSECRE...ctor",
       .advice = "tell the service's keeper",
       .cause = "http.service_error"},
      {.name = "a 403 whose error repeats the key",
       .base_url = echo_403.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "the key KEYSECRE...ctor is suspended",
       .advice = "check the account with the service",
       .cause = "http.forbidden"},
      {.name = "a 429 whose message repeats the key",
       .base_url = echo_429.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "slow down, KEYSECRE...ctor",
       .advice = "then try again",
       .cause = "http.rate_limited"},
      {.name = "a 401 with a message of 20 MB",
       .base_url = huge.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = std::string(150, 'x'),
       .advice = "tervalin auth import-key KEY",
       .cause = "http.key_refused"},
      {.name = "a message with bidi controls",
       .base_url = bidi.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "the service does not take the stored key",
       .advice = "tervalin auth import-key KEY",
       .cause = "http.key_refused"},
      {.name = "a WWW-Authenticate header that repeats the key",
       .base_url = bearer.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "does not take the stored key",
       .advice = "tervalin auth import-key KEY",
       .cause = "http.key_refused"},
      {.name = "a redirect to a URL with a password",
       .base_url = with_password.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "redirect: 302 to http://127.0.0.1:" + std::to_string(refusing.port()),
       .advice = "--base-url http://127.0.0.1:" + std::to_string(refusing.port()),
       .cause = "http.key_dropped_by_redirect"},
      {.name = "a key stored with a base URL that holds a password, refused elsewhere",
       .base_url = refusing.url(),
       .config = stored(kKey, "https://admin:" + kUrlPassword + "@tervalin.example"),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "it was stored with the base URL https://tervalin.example",
       .advice = "--base-url https://tervalin.example",
       .cause = "http.key_of_another_service"},
  };
  for (const Case& c : cases) row(c);
  // The 20 MB message is cut where it is shown.
  const doctor_test::Said said = examine(cases[4]);
  ASSERT_EQ(cases[4].name, "a 401 with a message of 20 MB");
  EXPECT_NE(said.text.find(std::string(190, 'x') + "…"), std::string::npos);
  EXPECT_EQ(said.text.find(std::string(201, 'x')), std::string::npos);
}

// The configuration file and the base URL: a file of mode 000, a file where the directory
// belongs, a directory where the file belongs, an empty, a UTF-16, a cut and a huge file, a
// dangling link, a key with a space, no key beside an account; a scheme mistyped or left out,
// a host with a space, a proxy password in the environment.
TEST_F(DoctorLab, Files) {
  TestServer service(test_support::always(service_401()));
  const auto utf16 = [] {
    std::string text = "\xFF\xFE";
    for (const char c : stored(kKey)) text += std::string{c, '\0'};
    return text;
  }();
  const Case cases[] = {
      {.name = "a configuration file of mode 000",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "mode 0000",
       .advice = "chmod 600",
       .prepare =
           [](const std::string& path) {
             ::chmod(std::string(*util::parent_dir(path)).c_str(), 0755);
             (void)!::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup);
             ::chmod(path.c_str(), 0);
           },
       .cause = "configuration.unreadable",
       .unprivileged = true},
      {.name = "~/.config/tervalin is a file",
       .base_url = service.url(),
       .config = "",
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "is a file, where the path",
       .advice = "mv ",
       .prepare =
           [](const std::string& path) {
             test_support::write_file(std::string(*util::parent_dir(path)), stored(kKey));
           },
       .cause = "configuration.file_in_path",
       .config_name = "tervalin/client.json"},
      {.name = "a directory where the file belongs",
       .base_url = service.url(),
       .config = "",
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "directory",
       .advice = "",
       .prepare = [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
       .cause = "configuration.not_a_file"},
      {.name = "an empty file, as a crash leaves one",
       .base_url = service.url(),
       .config = "",
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "empty",
       .advice = "tervalin auth import-key KEY",
       .prepare = [](const std::string& path) { test_support::write_file(path, ""); },
       .cause = "configuration.empty"},
      {.name = "a file saved as UTF-16 by an editor",
       .base_url = service.url(),
       .config = utf16,
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "UTF-8",
       .advice = "save the file as UTF-8",
       .cause = "configuration.not_utf8"},
      {.name = "a file cut off in the middle",
       .base_url = service.url(),
       .config = stored(kKey).substr(0, 30),
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "",
       .advice = "base_url, account_id and api_key",
       .cause = "configuration.not_json"},
      {.name = "a file larger than 1 MiB",
       .base_url = service.url(),
       .config = stored(kKey) + std::string(2 << 20, ' '),
       .step = "configuration",
       .verdict = Verdict::Problem,
       .words = "1048576 bytes",
       .advice = "",
       .cause = "configuration.too_large"},
      {.name = "a link to a file that is gone",
       .base_url = service.url(),
       .config = "",
       .step = "configuration",
       .verdict = Verdict::Warning,
       .words = "a symbolic link to nothing: nothing is stored yet",
       .advice = "the first save creates the file the link points to",
       .prepare =
           [](const std::string& path) {
             (void)!::symlink((path + ".gone.json").c_str(), path.c_str());
           },
       .cause = "configuration.dangling_link"},
      {.name = "a key pasted with a space at its end",
       .base_url = service.url(),
       .config = stored(kKey + " "),
       .step = "configuration",
       .verdict = Verdict::Warning,
       .words = "white space",
       .advice = "import the key again without it",
       .cause = "configuration.key_with_white_space"},
      {.name = "an account id stored without a key",
       .base_url = service.url(),
       .config = R"({"base_url":null,"account_id":"acct_1","api_key":null})",
       .step = "configuration",
       .verdict = Verdict::Warning,
       .words = "no API key is stored",
       .advice = "tervalin auth import-key KEY",
       .cause = "configuration.no_key"},
      {.name = "a base URL with the scheme mistyped (htps://)",
       .base_url = "htps://tervalin.com",
       .config = stored(kKey),
       .step = "base URL",
       .verdict = Verdict::Problem,
       .words = "htps",
       .advice = "https://",
       .cause = "base_url.scheme"},
      {.name = "a base URL without a scheme",
       .base_url = "tervalin.com",
       .config = stored(kKey),
       .step = "base URL",
       .verdict = Verdict::Problem,
       .words = "tervalin.com",
       .advice = "https://tervalin.com",
       .cause = "base_url.no_scheme"},
      {.name = "a base URL whose host holds a space",
       .base_url = "https://tervalin .com",
       .config = stored(kKey),
       .step = "base URL",
       .verdict = Verdict::Problem,
       .words = "does not parse",
       .advice = "",
       .cause = "base_url.does_not_parse"},
      {.name = "a proxy password in the environment, the service on this machine",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "proxy",
       .verdict = Verdict::Warning,
       .words = "go through the proxy",
       .advice = "NO_PROXY=127.0.0.1",
       .env = {{"HTTP_PROXY",
                "http://alice:" + kProxyPassword + "@127.0.0.1:" + std::to_string(closed_port())}},
       .cause = "proxy.local_service_through_proxy"},
  };
  for (const Case& c : cases) {
    if (c.unprivileged && ::geteuid() != 0) continue;
    row(c);
  }
}

// Waits that last as long as a limit: a body that stalls, a proxy that takes the connection and
// never answers CONNECT.
TEST_F(DoctorLab, SlowStalls) {
  TestServer stalling(test_support::always(
      Reply{{{0ms,
              "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 40\r\n\r\n"
              "{\"account\":"}},
            true}));
  TestServer service(test_support::always(service_401()), pki.leaf({"127.0.0.1"}));
  const auto silent = std::make_unique<test_support::Acceptor>([](int fd) {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
  });
  const Case cases[] = {
      {.name = "a body that stalls after its first bytes",
       .base_url = stalling.url(),
       .config = stored(kKey),
       .step = "HTTP",
       .verdict = Verdict::Problem,
       .words = "did not come whole within 1500 ms",
       .advice = "try again",
       .limit = 1500ms,
       .cause = "http.body_incomplete"},
      {.name = "a proxy that never answers CONNECT",
       .base_url = service.url(),
       .config = stored(kKey),
       .step = "connection",
       .verdict = Verdict::Problem,
       .words = "did not answer CONNECT within 1500 ms",
       .advice = "names a proxy that speaks HTTP on that port",
       .env = {{"HTTPS_PROXY", local(silent->port())}},
       .limit = 1500ms,
       .cause = "connection.proxy_silent"},
  };
  for (const Case& c : cases) row(c);
}

}  // namespace
