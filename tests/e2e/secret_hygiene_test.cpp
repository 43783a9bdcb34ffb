// Every failure path of every command, with a recognisable API key and proxy password: neither
// may appear on standard output, on standard error, or in any file but the configuration file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run.hpp"
#include "support/http_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tls.hpp"
#include "support/transport.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::RecordedRequest;
using test_support::Reply;
using test_support::TestServer;

// Both secrets are unusual strings that should turn up nowhere by chance, so a plain substring
// search is enough to find a leak.
const std::string kKey = "KEYSECRET-71c3e0b2-5a94";
const std::string kProxyPassword = "PROXYPASS-9d41";

using test_support::always;

TEST(SecretHygiene, NoFailureShowsOrWritesTheKeyOrProxyPassword) {
  test_support::TempDir home;
  const std::string config_dir = home.path() + "/.config/tervalin";
  const std::string config = config_dir + "/client.json";
  const std::string good_config =
      R"({"base_url":null,"account_id":"acct","api_key":")" + kKey + R"("})";
  // The test writes the configuration file itself before each run, so its directory has to exist
  // beforehand.
  std::filesystem::create_directories(config_dir);

  test_support::TestPki pki;
  TestServer unauthorised(always(test_support::reply(401, R"({"error":"unauthorized"})")));
  TestServer html(always(test_support::reply(502, "<html>bad gateway</html>")));
  // Each redirect adds an "x" to the path, so /a leads to /ax and then to /axx. No address
  // repeats, and a client that looked only for repeated addresses would follow for ever.
  TestServer loops([](const RecordedRequest& request) {
    return test_support::redirect(302, request.target + "x");
  });
  TestServer to_ftp(always(test_support::redirect(307, "ftp://files.example/")));
  // The certificate comes from a root made for this test, which the program does not trust, so the
  // request fails during the handshake.
  TestServer tls(always(test_support::reply(200, "{}")), pki.leaf({"127.0.0.1"}));
  TestServer accepts(always(test_support::reply(200, R"({"account":{"account_id":"acct"}})")));
  std::string refused;
  {
    // The server lives only for this block. Its URL is kept after it has closed, so connecting to
    // that port should be refused.
    TestServer gone(always(test_support::reply(200, "{}")));
    refused = gone.url();
  }
  const std::string proxy_refused = "http://user:" + kProxyPassword + "@127.0.0.1:1";

  struct Case {
    std::string name;
    std::string config_text;  // what the file holds before the run
    std::vector<std::string> args;
    // Added to the common environment for this case alone; the proxy cases use it to pass a URL
    // that contains the password.
    std::map<std::string, std::string> extra_env;
  };
  const std::vector<std::string> commands[] = {
      {"account", "status"},
      {"watch", "request", "--url", "https://x.example"},
      {"qa", "request", "--site", "https://x.example"},
  };
  std::vector<Case> cases;
  for (const auto& command : commands) {
    // Builds an argument list with the global options in front of the command's own words;
    // with({}) gives the bare command. The reference to command is used only within the same turn
    // of the loop.
    auto with = [&command](std::vector<std::string> front) {
      front.insert(front.end(), command.begin(), command.end());
      return front;
    };
    cases.push_back({"refused", good_config, with({"--base-url", refused}), {}});
    cases.push_back({"401", good_config, with({"--base-url", unauthorised.url()}), {}});
    cases.push_back({"502 html", good_config, with({"--base-url", html.url()}), {}});
    cases.push_back({"redirect loop", good_config, with({"--base-url", loops.url()}), {}});
    cases.push_back({"redirect to ftp", good_config, with({"--base-url", to_ftp.url()}), {}});
    cases.push_back({"untrusted tls", good_config, with({"--base-url", tls.url()}), {}});
    // The proxy is tried in both spellings, HTTP_PROXY here and https_proxy below. The password is
    // part of the proxy URL, so an error that quoted that URL in full would show it.
    cases.push_back({"proxy refused",
                     good_config,
                     with({"--base-url", "http://service.example"}),
                     {{"HTTP_PROXY", proxy_refused}}});
    cases.push_back({"https proxy refused",
                     good_config,
                     with({"--base-url", "https://service.example"}),
                     {{"https_proxy", proxy_refused}}});
    // In the raw string, \n stays a JSON escape, so the key read from the file ends in a real line
    // feed, which an HTTP header value cannot hold. The server would answer 200, so the failure
    // has to come from the key itself.
    cases.push_back({"key with a line feed",
                     R"({"base_url":null,"account_id":null,"api_key":")" + kKey + R"(\n"})",
                     with({"--base-url", accepts.url()}),
                     {}});
    // The text breaks off right after the key, so a parse error that quoted its surroundings would
    // print the key.
    cases.push_back({"broken config", "{\"api_key\":\"" + kKey + "\",", with({}), {}});
    cases.push_back({"config with a wrong type",
                     R"({"api_key":")" + kKey + R"(","account_id":7})",
                     with({}),
                     {}});
    cases.push_back({"ftp base url", good_config, with({"--base-url", "ftp://x.example"}), {}});
  }
  // The configuration path names a directory, so the save fails while the key is at hand from the
  // command line.
  cases.push_back({"import into a directory",
                   good_config,
                   {"--config", home.path(), "auth", "import-key", kKey},
                   {}});
  cases.push_back({"show a broken config", "[\"" + kKey + "\"", {"auth", "show"}, {}});
  cases.push_back(
      {"clear a broken config", "{\"api_key\":\"" + kKey + "\"} x", {"auth", "clear"}, {}});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.args.back());
    // Each case starts from its own file, whatever the case before left there.
    test_support::write_file(config, c.config_text);
    test_support::ProcessOptions options;
    // SSLKEYLOGFILE is the usual variable for asking TLS programs to write out their session
    // secrets. The last check of this test expects that no such file appears.
    options.env = {{"HOME", home.path()}, {"SSLKEYLOGFILE", home.path() + "/keylog"}};
    options.env.insert(c.extra_env.begin(), c.extra_env.end());
    // A file written under a relative name would land in the home directory, where the scan at the
    // end finds it.
    options.cwd = home.path();
    const auto result = test_support::run_process(test_support::tervalin_binary(), c.args, options);
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_FALSE(result.err.empty());
    // Both secrets are looked for in every case, including those that do not use a proxy.
    for (const std::string& secret : {kKey, kProxyPassword}) {
      EXPECT_EQ(result.out.find(secret), std::string::npos);
      EXPECT_EQ(result.err.find(secret), std::string::npos) << result.err;
    }
  }
  // A save that fails after the service accepted: the directory cannot take a new file.
  test_support::write_file(config, good_config);
  // The command below runs as another user, who must be able to pass through these directories and
  // read the file. Mode 0555 on the last directory then lets it read the configuration but not
  // create a new file beside it.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((home.path() + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(config_dir.c_str(), 0555), 0);
  test_support::ProcessOptions options;
  options.env = {{"HOME", home.path()}};
  // Root is not held back by permission bits, so the program is started under user and group
  // 65534, with no supplementary groups.
  const auto failed_save = test_support::run_process(
      "/usr/bin/setpriv",
      {"--reuid=65534", "--regid=65534", "--clear-groups", test_support::tervalin_binary(),
       "--base-url", accepts.url(), "account", "status"},
      options);
  ::chmod(config_dir.c_str(), 0755);
  // Changing user needs root. In any other run setpriv cannot do it, and its result says nothing
  // about the program, so it is not checked.
  if (::geteuid() == 0) {
    EXPECT_EQ(failed_save.status, 1) << failed_save.err;
    EXPECT_EQ(failed_save.out, "");
    EXPECT_EQ(failed_save.err, "write config '" + config + "': Permission denied (os error 13)\n");
  }

  // Walks everything that all the runs left under the home directory. The configuration file is
  // left out because holding the key is its purpose.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (!entry.is_regular_file() || entry.path() == config) continue;
    const std::string content = test_support::read_file(entry.path());
    EXPECT_EQ(content.find(kKey), std::string::npos) << entry.path();
    EXPECT_EQ(content.find(kProxyPassword), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(test_support::exists(home.path() + "/keylog"));
}

// A service that never answers: the request fails at the head's time limit (given short here,
// through the library's settings; the program has no such knob), and neither the error nor any
// file holds the key.
TEST(SecretHygiene, ATimeoutShowsNoSecret) {
  test_support::TempDir home;
  const std::string config = home / "client.json";
  const std::string stored = R"({"base_url":null,"account_id":"acct","api_key":")" + kKey + R"("})";
  test_support::write_file(config, stored);
  TestServer silent([](const RecordedRequest&) {
    Reply answer;
    answer.hang_after = true;
    return answer;
  });
  // Starts from the settings shared by the tests and shortens only the wait for the reply's head,
  // so the test takes a fraction of a second.
  http::Tuning tuning = test_support::settings();
  tuning.limits.head = 300ms;
  run::Inputs inputs;
  // Inputs holds a pointer, so tuning has to outlive the call to execute.
  inputs.tuning = &tuning;
  const auto result =
      run::execute(cli::Cli{silent.url(), config, cli::Command{cli::Command::Account{}}}, inputs);
  ASSERT_FALSE(result);
  // The message names the URL twice and says nothing of the key, which went into a header.
  // Comparing the whole text means that anything added to it later will be noticed here.
  EXPECT_EQ(result.error().message, "get " + silent.url() +
                                        "/watch/api/account: error sending request for url (" +
                                        silent.url("/watch/api/account") + ")");
  // A failed request leaves the stored configuration as it was, byte for byte.
  EXPECT_EQ(test_support::read_file(config), stored);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home.path())) {
    if (entry.is_regular_file() && entry.path() != config) {
      EXPECT_EQ(test_support::read_file(entry.path()).find(kKey), std::string::npos)
          << entry.path();
    }
  }
}

}  // namespace
