// The doctor's examination against local faults, in process (so that it can trust a test root
// and use short limits): each row's step, verdict and words, and no secret in any report.
#include "doctor/checks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "client.hpp"
#include "doctor/report.hpp"
#include "http/client.hpp"
#include "json/write.hpp"
#include "support/acceptor.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"
#include "support/transport.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::Reply;
using test_support::TestServer;

const std::string kKey = "KEYSECRET-5d2f-doctor";
const std::string kProxyPassword = "PROXYPASS-77ab";
const std::string kUrlPassword = "URLPASS-31c0";

// One row: what the doctor is pointed at, and what it must find.
struct Row {
  std::string name;
  std::string base_url;
  std::string stored_key;  // "" for no configuration file
  test_support::Env env;   // proxies
  std::string step;        // the step that must carry the verdict
  doctor::Verdict verdict;
  std::string words;  // in that step's summary or details
};

std::string step_text(const doctor::Step& step) {
  std::string text = step.summary;
  for (const std::string& detail : step.details) text += "\n" + detail;
  return text;
}

class Doctor : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  test_support::TestPki pki;
  http::TrustAnchor anchor = pki.anchor();

  doctor::Report examine(const Row& row) {
    doctor::Inputs inputs;
    inputs.base_url = row.base_url;
    inputs.base_url_source = cli::Source::CommandLine;
    inputs.config = dir / (row.name + ".json");
    inputs.config_source = cli::Source::CommandLine;
    if (!row.stored_key.empty()) {
      std::string escaped;
      for (const char c : row.stored_key)
        escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
      test_support::write_file(
          *inputs.config, R"({"base_url":null,"account_id":null,"api_key":")" + escaped + R"("})");
      ::chmod(inputs.config->c_str(), 0600);
    }
    auto transport = test_support::settings(row.env, {&anchor, 1});
    transport.limits.head = 1500ms;
    transport.limits.body = 1500ms;
    return doctor::examine(inputs, transport);
  }

  void check(const Row& row) {
    SCOPED_TRACE(row.name);
    const doctor::Report report = examine(row);
    const auto found =
        std::find_if(report.steps.begin(), report.steps.end(),
                     [&](const doctor::Step& step) { return step.name == row.step; });
    ASSERT_NE(found, report.steps.end()) << row.step;
    EXPECT_EQ(found->verdict, row.verdict) << step_text(*found);
    EXPECT_NE(step_text(*found).find(row.words), std::string::npos) << step_text(*found);
    EXPECT_EQ(report.ok(), row.verdict != doctor::Verdict::Problem);
    // No secret, in either form of the report.
    const std::string text = doctor::render_text(report, true, true);
    const std::string json = json::to_text(doctor::render_json(report), json::Style::Pretty);
    for (const std::string& secret : {kKey, kProxyPassword, kUrlPassword}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
      EXPECT_EQ(json.find(secret), std::string::npos) << json;
    }
  }
};

// The stand-in service, healthy: every step is ok (TLS has nothing to do over plain HTTP);
// with a key it does not know, the GET says that the key was refused.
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
  const std::string with_password = "http://user:" + kUrlPassword + "@" + base.substr(7);
  const doctor::Report healthy = examine({"healthy", base, key, {}, "", doctor::Verdict::Ok, ""});
  for (const auto& step : healthy.steps) {
    EXPECT_TRUE(step.verdict == doctor::Verdict::Ok ||
                (step.name == "TLS" && step.verdict == doctor::Verdict::Skipped))
        << step.name << ": " << step_text(step);
  }
  EXPECT_NE(healthy.steps.back().summary.find("200, application/json"), std::string::npos);
  check({"password in the URL",
         with_password,
         key,
         {},
         "base URL",
         doctor::Verdict::Warning,
         "holds a user name or password"});
  check({"401", base, kKey, {}, "HTTP", doctor::Verdict::Problem, "refused the key"});
}

TEST_F(Doctor, ConnectionFaults) {
  std::string closed;
  {
    TestServer gone(test_support::always(test_support::reply(200, "{}")));
    closed = gone.url();
  }
  test_support::FullListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string black_hole = "http://127.0.0.1:" + std::to_string(silent.port());
  TestServer html(test_support::always(test_support::reply(200, "<html>hello</html>")));
  const Row rows[] = {
      {"closed port", closed, kKey, {}, "connection", doctor::Verdict::Problem, "refused"},
      {"closed port, no key", closed, "", {}, "connection", doctor::Verdict::Problem, "refused"},
      {"black hole", black_hole, kKey, {}, "connection", doctor::Verdict::Problem, "no answer"},
      {"not JSON", html.url(), kKey, {}, "HTTP", doctor::Verdict::Problem, "not one JSON document"},
      {"key with a line end",
       html.url(),
       kKey + "\n",
       {},
       "configuration",
       doctor::Verdict::Problem,
       "a control character or a line end"},
  };
  for (const Row& row : rows) check(row);
}

TEST_F(Doctor, CertificatesAndProxies) {
  const auto served = [&](const test_support::LeafSpec& spec) {
    return std::make_unique<TestServer>(test_support::always(test_support::reply(200, "{}")),
                                        pki.leaf(spec));
  };
  auto untrusted = served({.names = {"127.0.0.1"}, .self_signed = true});
  auto other_name = served({.names = {"other.example"}});
  auto expired = served({.names = {"127.0.0.1"}, .expired = true});
  auto good = served({.names = {"127.0.0.1"}});
  std::string closed;
  {
    TestServer gone(test_support::always(test_support::reply(200, "{}")));
    closed = "http://user:" + kProxyPassword + "@127.0.0.1:" + std::to_string(gone.port());
  }
  TestServer wants_credentials(test_support::always(
      Reply{{{0ms, "HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 0\r\n\r\n"}}}));
  test_support::TestProxy open_proxy;
  const std::string proxy_url =
      "http://user:" + kProxyPassword + "@127.0.0.1:" + std::to_string(open_proxy.port());
  TestServer plain(test_support::always(test_support::reply(200, "{}")));
  const Row rows[] = {
      {"untrusted", untrusted->url(), kKey, {}, "TLS", doctor::Verdict::Problem, "untrusted root"},
      {"other name", other_name->url(), kKey, {}, "TLS", doctor::Verdict::Problem, "name mismatch"},
      {"expired", expired->url(), kKey, {}, "TLS", doctor::Verdict::Problem, "expired"},
      {"good TLS",
       good->url(),
       kKey,
       {},
       "TLS",
       doctor::Verdict::Ok,
       "led to the compiled-in root"},
      {"proxy refuses",
       good->url(),
       kKey,
       {{"HTTPS_PROXY", closed}},
       "connection",
       doctor::Verdict::Problem,
       "to the proxy"},
      {"proxy wants credentials",
       good->url(),
       kKey,
       {{"HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(wants_credentials.port())}},
       "connection",
       doctor::Verdict::Problem,
       "status 407"},
      {"proxy for a loopback service",
       plain.url(),
       kKey,
       {{"HTTP_PROXY", proxy_url}},
       "proxy",
       doctor::Verdict::Warning,
       "go through the proxy"},
  };
  for (const Row& row : rows) check(row);
}

// A chain refused by a rule of Mozilla's about its root is told as that rule, with the root,
// its date or its names, and what the certificate has instead.
TEST_F(Doctor, RefusalsByMozillasRulesAreNamed) {
  const auto constraints = test_support::permitted_dns_der({".inside.test"});
  anchor.imposed_name_constraints = constraints;
  anchor.permitted_names = ".inside.test";
  TestServer outside(test_support::always(test_support::reply(200, "{}")),
                     pki.leaf({"127.0.0.1", "a.outside.test"}));
  check({"outside the root's names",
         outside.url(),
         kKey,
         {},
         "TLS",
         doctor::Verdict::Problem,
         "the root tervalin test root may only be used for names under .inside.test, and the "
         "certificate names 127.0.0.1, a.outside.test"});
  anchor.imposed_name_constraints = {};
  anchor.server_distrust_after = ::time(nullptr) - 24 * 3600;
  TestServer late(test_support::always(test_support::reply(200, "{}")), pki.leaf({"127.0.0.1"}));
  check({"issued after the root's date",
         late.url(),
         kKey,
         {},
         "TLS",
         doctor::Verdict::Problem,
         "the root tervalin test root is distrusted by Mozilla for certificates issued after "});
}

}  // namespace
