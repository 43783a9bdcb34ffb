// One command carried out in the process: the document each command makes, the configuration
// loaded for every command, and the transport's settings reaching the service.
#include "run.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <variant>
#include <vector>

#include "http/client.hpp"
#include "json/write.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/transport.hpp"

namespace {

// Spares the tests the nesting of Cli around Command around the auth variant. The arguments are
// taken by value and moved in, so callers can pass temporaries or keep their own copy.
cli::Cli command(std::string base_url, std::string config, cli::Command::Auth auth) {
  return cli::Cli{std::move(base_url), std::move(config), cli::Command{std::move(auth)}};
}

std::string outcome(const util::Result<json::Document>& result) {
  return result ? json::to_text(result->root(), json::Style::Compact)
                : "!" + result.error().message;
}

TEST(Run, LocalCommandsMakeTheirDocuments) {
  test_support::TempDir dir;
  const std::string path = dir / "sub/c.json";
  const auto import = run::execute(
      command(
          "https://b", path,
          {cli::AuthCommand{cli::AuthCommand::ImportKey{{"tv_live_0123456789abcdef", "acct"}}}}),
      {});
  EXPECT_EQ(outcome(import), R"({"account_id":"acct","authenticated":true,"base_url":"https://b",)"
                             R"("config_path":")" +
                                 path + R"(","ok":true})");
  EXPECT_EQ(outcome(run::execute(
                command("https://other", path, {cli::AuthCommand{cli::AuthCommand::Show{}}}), {})),
            R"({"account_id":"acct","api_key_present":true,"api_key_preview":"tv_live_...cdef",)"
            R"("authenticated":true,"base_url":"https://b","config_path":")" +
                path + R"("})");
  EXPECT_EQ(outcome(run::execute(
                command("https://b", path, {cli::AuthCommand{cli::AuthCommand::Clear{}}}), {})),
            R"({"cleared":true,"config_path":")" + path + R"(","ok":true})");
  EXPECT_FALSE(test_support::exists(path));
}

TEST(Run, ABrokenConfigurationStopsEveryCommand) {
  test_support::TempDir dir;
  const std::string path = dir / "c.json";
  test_support::write_file(path, "{");
  for (const cli::AuthCommand& auth :
       {cli::AuthCommand{cli::AuthCommand::Show{}}, cli::AuthCommand{cli::AuthCommand::Clear{}}}) {
    EXPECT_EQ(outcome(run::execute(command("https://b", path, {auth}), {})),
              "!parse config '" + path + "': EOF while parsing an object at line 1 column 1");
  }
  EXPECT_TRUE(test_support::exists(path));
}

// The transport's settings given to execute reach the request: here a head limit of a few
// hundred milliseconds against a service that never answers.
TEST(Run, TransportSettingsReachTheRequest) {
  test_support::TempDir dir;
  const std::string path = dir / "c.json";
  test_support::write_file(path, R"({"base_url":null,"account_id":null,"api_key":"k"})");
  test_support::TestServer silent([](const test_support::RecordedRequest&) {
    test_support::Reply answer;
    answer.hang_after = true;
    return answer;
  });
  http::Tuning tuning = test_support::settings();
  tuning.limits.head = std::chrono::milliseconds(300);
  run::Inputs inputs;
  inputs.tuning = &tuning;
  const auto start = std::chrono::steady_clock::now();
  const auto status =
      run::execute(cli::Cli{silent.url(), path, cli::Command{cli::Command::Account{}}}, inputs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(outcome(status), "!get " + silent.url() +
                                 "/watch/api/account: error sending request for url (" +
                                 silent.url("/watch/api/account") + ")");
}

// Every command leaf of the records, as a command line, found by walking the variants of each
// level (not from a list kept by hand): a leaf added to records.hpp is in here by itself.
template <class Level, class Wrap>
void each_leaf(const Wrap& wrap, std::vector<cli::Command>& leaves) {
  if constexpr (requires(Level level) { level.command; }) {
    using Inner = decltype(Level::command);
    if constexpr (requires(Inner inner) { std::variant_size<Inner>::value; }) {
      [&]<std::size_t... K>(std::index_sequence<K...>) {
        (each_leaf<std::variant_alternative_t<K, Inner>>(
             [&wrap](auto inner) {
               Level level;
               level.command = std::move(inner);
               return wrap(std::move(level));
             },
             leaves),
         ...);
      }
      (std::make_index_sequence<std::variant_size_v<Inner>>());
    } else {
      each_leaf<Inner>(
          [&wrap](Inner inner) {
            Level level;
            level.command = std::move(inner);
            return wrap(std::move(level));
          },
          leaves);
    }
  } else {
    leaves.push_back(wrap(Level{}));
  }
}

// execute carries out every leaf at every level of the records, each as its own command: none
// reaches an operation meant for another (a std::get of the wrong alternative would throw).
TEST(Run, EveryLeafOfTheRecordsIsCarriedOut) {
  test_support::TempDir dir;
  test_support::TestServer service(test_support::always(test_support::reply(
      200, R"({"account":{"account_id":"acct"},"ok":true})", {"content-type: application/json"})));
  std::vector<cli::Command> leaves;
  each_leaf<cli::Command>([](cli::Command command) { return command; }, leaves);
  EXPECT_EQ(leaves.size(), 6u);  // import-key, show, clear; status; watch request; qa request
  const http::Tuning tuning = test_support::settings();
  run::Inputs inputs;
  inputs.tuning = &tuning;
  for (const cli::Command& leaf : leaves) {
    SCOPED_TRACE(leaf.command.index());
    const std::string path = dir / "c.json";
    test_support::write_file(path, R"({"base_url":null,"account_id":null,"api_key":"k"})");
    const auto done = run::execute(cli::Cli{service.url(), path, leaf}, inputs);
    EXPECT_TRUE(done) << done.error().message;
  }
  EXPECT_EQ(service.requests().size(), 3u);
}

}  // namespace
