// TLS: trust anchors, certificates, versions, https proxies and the environment that is ignored.
#include "client.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <set>
#include <string>

#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"
#include "support/transport.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::always;
using test_support::Env;
using test_support::header_names;
using test_support::outcome;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::settings;
using test_support::TestServer;

class Tls : public ::testing::Test {
 protected:
  test_support::TestPki pki;
  http::TrustAnchor anchor = pki.anchor();
  std::span<const http::TrustAnchor> anchors{&anchor, 1};
};

TEST_F(Tls, ChainToTheTrustedRootPasses) {
  TestServer server(always(test_support::reply(200, R"({"tls":true})")),
                    pki.leaf({"localhost", "127.0.0.1"}));
  EXPECT_EQ(outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings({}, anchors))),
            R"({"tls":true})");
  // Only the compiled-in public roots: the test root is not among them.
  EXPECT_EQ(
      outcome(client::get_json_with_api_key(server.url(), "/x", "k",
                                            settings({}, http::public_trust_anchors()))),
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

// Every suite and group that tervalin offers works against a server that offers it alone, in a
// process of its own where OpenSSL starts as tervalin starts it (without the table of legacy
// cipher names); suites and groups that it does not offer find none in common.
TEST_F(Tls, EverySuiteAndGroupOfferedWorksAlone) {
  struct Offer {
    int version;
    const char* ciphers;       // TLS 1.2
    const char* ciphersuites;  // TLS 1.3
    const char* groups;
    bool rsa;
    bool works;
  };
  const Offer offers[] = {
      {TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "", false, true},
      {TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "", false, true},
      {TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", "", false, true},
      {TLS1_3_VERSION, "", "TLS_AES_128_CCM_SHA256", "", false, false},
      {TLS1_3_VERSION, "", "", "X25519", false, true},
      {TLS1_3_VERSION, "", "", "P-256", false, true},
      {TLS1_3_VERSION, "", "", "P-384", false, true},
      {TLS1_3_VERSION, "", "", "P-521", false, false},
      {TLS1_3_VERSION, "", "", "ffdhe2048", false, false},
      {TLS1_3_VERSION, "", "", "", true, true},  // an RSA leaf: RSA-PSS signatures
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "", false, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "", "", false, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "", "", false, true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", "", "", true, true},
      {TLS1_2_VERSION, "ECDHE-RSA-AES256-GCM-SHA384", "", "", true, true},
      {TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", "", "", true, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "X25519", false, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "P-256", false, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "P-384", false, true},
      {TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA256", "", "", false, false},  // CBC
      {TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA", "", "", true, false},        // CBC
      {TLS1_2_VERSION, "AES128-GCM-SHA256", "", "", true, false},           // no ECDHE
      {TLS1_2_VERSION, "DHE-RSA-AES128-GCM-SHA256", "", "", true, false},   // no ECDHE
  };
  test_support::TempDir dir;
  const std::string root = dir / "root.der";
  test_support::write_file(root, std::string(pki.root_der().begin(), pki.root_der().end()));
  for (const Offer& offer : offers) {
    SCOPED_TRACE(std::string(offer.ciphers) + offer.ciphersuites + " " + offer.groups);
    auto identity = pki.leaf({.names = {"127.0.0.1"}, .rsa = offer.rsa});
    identity->min_version = offer.version;
    identity->max_version = offer.version;
    identity->ciphers = offer.ciphers;
    identity->ciphersuites = offer.ciphersuites;
    identity->groups = offer.groups;
    TestServer server(always(test_support::reply(200, R"({"tls":true})")), identity);
    const auto probe = test_support::run_process(
        TERVALIN_TLS_PROBE, {server.url(), root, std::to_string(anchor.subject_hash)}, {});
    EXPECT_EQ(probe.out, offer.works
                             ? std::string("{\"tls\":true}\n")
                             : "!get " + server.url() + "/x: error sending request for url (" +
                                   server.url("/x") + ")\n")
        << probe.err;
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

// A proxy's reply to CONNECT is read like any head: what HTTP/1.1 lets a recipient accept is
// accepted, a refusal or a broken head fails the request.
TEST_F(Tls, ConnectRepliesOfProxiesWeDidNotWrite) {
  TestServer server(always(test_support::reply(200, R"({"tunnelled":true})")),
                    pki.leaf({"127.0.0.1"}));
  const std::string failed =
      "!get " + server.url() + "/x: error sending request for url (" + server.url("/x") + ")";
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 200\n\n", R"({"tunnelled":true})"},
      {"HTTP/1.0 200 \r\n\r\n", R"({"tunnelled":true})"},
      {"HTTP/1.1 200 OK\r\nx-big: " + std::string(70'000, 'a') + "\r\n\r\n",
       R"({"tunnelled":true})"},
      {"HTTP/1.1 407 Proxy Authentication Required\n\n", failed},
      {"HTTP/2 200\n\n", failed},
  };
  for (const auto& [head, expected] : cases) {
    SCOPED_TRACE(head.substr(0, 40));
    TestServer proxy([&head = head, &server](const RecordedRequest&) {
      Reply answer{{{0ms, head}}};
      answer.tunnel_port = server.port();
      return answer;
    });
    const Env env = {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}};
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings(env, anchors))),
        expected);
  }
}

// What Mozilla's root program decides beside a root's certificate, on test roots given the
// same kind of data: a root with imposed name constraints refuses a chain with a name outside
// them, a root with a distrust date refuses a leaf issued after it; each through an
// intermediate too, and each beside the chain that keeps the rule.
TEST_F(Tls, MozillasRulesOfARoot) {
  const auto constraints = test_support::permitted_dns_der({".inside.test"});
  const std::int64_t now = ::time(nullptr);
  const std::int64_t day = 24 * 3600;
  struct Case {
    std::string name;
    std::int64_t distrust_after;  // 0: none
    bool constrained;
    test_support::LeafSpec spec;
    bool accepted;
  };
  const std::vector<std::string> inside = {"127.0.0.1", "a.inside.test"};
  const std::vector<std::string> outside = {"127.0.0.1", "a.outside.test"};
  const Case cases[] = {
      {"constrained, names inside", 0, true, {.names = inside}, true},
      {"constrained, a name outside", 0, true, {.names = outside}, false},
      {"constrained, inside, through an intermediate",
       0,
       true,
       {.names = inside, .intermediate = true},
       true},
      {"constrained, outside, through an intermediate",
       0,
       true,
       {.names = outside, .intermediate = true},
       false},
      {"distrusted, issued a day before",
       now - day,
       false,
       {.names = inside, .not_before = now - 2 * day},
       true},
      {"distrusted, issued a day after",
       now - 2 * day,
       false,
       {.names = inside, .not_before = now - day},
       false},
      // "After" means after: a leaf issued at the very second of the date is still trusted.
      {"distrusted, issued at the date",
       now - day,
       false,
       {.names = inside, .not_before = now - day},
       true},
      {"distrusted, issued a second after the date",
       now - day,
       false,
       {.names = inside, .not_before = now - day + 1},
       false},
      {"distrusted, before, through an intermediate",
       now - day,
       false,
       {.names = inside, .not_before = now - 2 * day, .intermediate = true},
       true},
      {"distrusted, after, through an intermediate",
       now - 2 * day,
       false,
       {.names = inside, .not_before = now - day, .intermediate = true},
       false},
      {"no rules, a name outside, issued lately", 0, false, {.names = outside}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::TrustAnchor ruled = anchor;
    ruled.server_distrust_after = c.distrust_after;
    if (c.constrained) {
      ruled.imposed_name_constraints = constraints;
      ruled.permitted_names = ".inside.test";
    }
    TestServer server(always(test_support::reply(200, R"({"ok":true})")), pki.leaf(c.spec));
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(server.url(), "/x", "k", settings({}, {&ruled, 1}))),
        c.accepted ? R"({"ok":true})"
                   : "!get " + server.url() + "/x: error sending request for url (" +
                         server.url("/x") + ")");
  }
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

// A fully qualified name ("localhost.") is sent in SNI and checked against the certificate
// without its final dot; the Host header and the error text keep the URL as written.
TEST_F(Tls, TrailingDotHost) {
  TestServer server(always(test_support::reply(200, "{}")), pki.leaf({"localhost"}));
  const std::string base = "https://localhost.:" + std::to_string(server.port());
  EXPECT_EQ(outcome(client::get_json_with_api_key(base, "/x", "k", settings({}, anchors))), "{}");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].server_name, "localhost");
  EXPECT_EQ(*requests[0].header("host"), "localhost.:" + std::to_string(server.port()));
  // The name check still holds with the dot gone.
  TestServer other(always(test_support::reply(200, "{}")), pki.leaf({"other.example"}));
  const std::string wrong = "https://localhost.:" + std::to_string(other.port());
  EXPECT_EQ(outcome(client::get_json_with_api_key(wrong, "/x", "k", settings({}, anchors))),
            "!get " + wrong + "/x: error sending request for url (" + wrong + "/x)");
}

// A root's name constraints bind every chain below it.
TEST(TlsAnchors, NameConstraintsOfARootAreEnforced) {
  struct Case {
    std::string constraints;
    bool accepted;
  };
  const Case cases[] = {
      {"permitted;DNS:localhost", true},
      {"permitted;DNS:allowed.example", false},
      {"excluded;DNS:localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.constraints);
    const test_support::TestPki pki(c.constraints);
    const http::TrustAnchor anchor = pki.anchor();
    TestServer server(always(test_support::reply(200, "{}")), pki.leaf({"localhost"}));
    const std::string base = "https://localhost:" + std::to_string(server.port());
    EXPECT_EQ(
        outcome(client::get_json_with_api_key(base, "/x", "k", settings({}, {&anchor, 1}))),
        c.accepted ? "{}" : "!get " + base + "/x: error sending request for url (" + base + "/x)");
  }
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

// A redirect from https to http keeps the host and the port, but the key would cross the
// network in the clear: it is dropped as on a change of host or port (as curl and the Fetch
// Standard compare the scheme too). A redirect that stays on https keeps it.
TEST_F(Tls, HttpsToHttpRedirectOnTheSamePortDropsTheKey) {
  std::uint16_t port = 0;
  TestServer both(
      [&port](const RecordedRequest& request) {
        if (request.target == "/x") {
          return test_support::redirect(302, "http://127.0.0.1:" + std::to_string(port) + "/y");
        }
        if (request.target == "/same") return test_support::redirect(302, "/y");
        return test_support::reply(200, "{}");
      },
      pki.leaf({"127.0.0.1"}), {}, true);
  port = both.port();
  for (const std::string path : {"/x", "/same"}) {
    EXPECT_EQ(outcome(client::get_json_with_api_key(both.url(), path, "k", settings({}, anchors))),
              "{}");
  }
  const auto requests = both.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_EQ(*requests[0].header("authorization"), "Bearer k");
  EXPECT_FALSE(requests[1].tls);
  EXPECT_EQ(requests[1].target, "/y");
  EXPECT_FALSE(requests[1].has_header("authorization"));
  EXPECT_TRUE(requests[3].tls);
  EXPECT_EQ(*requests[3].header("authorization"), "Bearer k");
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
        const http::TrustAnchor anchor = pki.anchor();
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
            server.url(), "/x", "k", settings({}, http::public_trust_anchors()));
        const auto trusted =
            client::get_json_with_api_key(server.url(), "/x", "k", settings({}, {&anchor, 1}));
        std::exit(!refused && trusted ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(test_support::exists(keylog));
  ::unsetenv("TERVALIN_TEST_SHARED_DIR");
}

}  // namespace
