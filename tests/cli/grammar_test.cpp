#include "cli/grammar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/env.hpp"

namespace {

using cli::Cli;

// Any Exit comes back as its rendered text, and an extraction error is prefixed with "extract: "
// so that a failing test shows which stage refused.
std::variant<Cli, std::string> parse(std::vector<std::string> words,
                                     std::map<std::string, std::string> env = {}) {
  const util::EnvLookup lookup = test_support::env_of(std::move(env));
  // The views point into `words`, which is held by value here and so lives through both parsing
  // and extraction.
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto outcome = cli::parse(cli::grammar(), views, "tervalin", lookup);
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) return exit->text.render(false);
  auto extracted = cli::extract(std::get<cli::Matches>(outcome));
  if (!extracted) return "extract: " + extracted.error().message;
  return std::move(*extracted);
}

Cli must_parse(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
  auto parsed = parse(std::move(words), std::move(env));
  if (auto* text = std::get_if<std::string>(&parsed)) {
    // ADD_FAILURE records the failure without stopping the test, so a default Cli is returned to
    // carry on with. The helpers below throw std::bad_variant_access if it does not hold their
    // command.
    ADD_FAILURE() << *text;
    return Cli{};
  }
  return std::get<Cli>(std::move(parsed));
}

// The reference points into `parsed`, so the caller must keep the Cli in a variable; with a
// temporary it would dangle after the full expression.
const cli::WatchRequestArgs& watch_args(const Cli& parsed) {
  return std::get<cli::WatchCommand::Request>(
             std::get<cli::Command::Watch>(parsed.command.command).command.command)
      .args;
}

// As with watch_args, the result lives only as long as `parsed`, and another command makes
// std::get throw.
const cli::QaRequestArgs& qa_args(const Cli& parsed) {
  return std::get<cli::QaCommand::Request>(
             std::get<cli::Command::Qa>(parsed.command.command).command.command)
      .args;
}

// Defaults are not checked at each run: every default of the grammar passes the checks a typed
// value gets, here, once.
TEST(Grammar, EveryDefaultIsAValidValue) {
  std::size_t defaults = 0;
  // A lambda cannot name itself, so it receives itself as `self` to recurse into subcommands. The
  // explicit void return type lets it be called before its body is complete.
  const auto visit = [&](const auto& self, const cli::CommandSpec& spec) -> void {
    for (const cli::OptionSpec& option : spec.options) {
      if (!option.default_text) continue;
      ++defaults;
      EXPECT_TRUE(cli::accepts_value(option, std::string(*option.default_text)))
          << spec.name << " --" << option.name << " " << *option.default_text;
    }
    for (const cli::CommandSpec& sub : spec.subcommands) self(self, sub);
  };
  visit(visit, cli::grammar());
  // Without a lower bound, the test would also pass if the walk found no defaults at all.
  EXPECT_GE(defaults, 3u);  // the watch request's mode, auth mode and interval at least
}

TEST(Grammar, WatchRequestDefaults) {
  // The environment is empty and only the required --url is given, so the other values checked
  // here come from defaults or stay unset.
  const Cli parsed = must_parse({"watch", "request", "--url", "https://x.example"});
  EXPECT_EQ(parsed.base_url, "https://tervalin.com");
  EXPECT_FALSE(parsed.config);
  const auto& args = watch_args(parsed);
  EXPECT_EQ(args.url, "https://x.example");
  EXPECT_EQ(args.mode, cli::WatchMode::Http);
  EXPECT_EQ(args.interval_seconds, 60u);
  EXPECT_EQ(args.auth_mode, cli::AuthMode::ApiKeyOnly);
  EXPECT_FALSE(args.expect || args.webhook || args.name || args.email);
}

TEST(Grammar, WatchRequestEveryOption) {
  // Empty text counts as a supplied value, both joined ("--url=") and as a separate word
  // (--expect), and an interval of 0 is accepted.
  const Cli parsed = must_parse({"watch", "request", "--url=", "--mode", "ai-image", "--every", "0",
                                 "--expect", "", "--webhook", "w", "--name", "n", "--email", "e",
                                 "--auth-mode", "api-key-plus-email"});
  const auto& args = watch_args(parsed);
  EXPECT_EQ(args.url, "");
  EXPECT_EQ(args.mode, cli::WatchMode::AiImage);
  EXPECT_EQ(args.interval_seconds, 0u);
  EXPECT_EQ(args.expect, "");
  EXPECT_EQ(args.webhook, "w");
  EXPECT_EQ(args.name, "n");
  EXPECT_EQ(args.email, "e");
  EXPECT_EQ(args.auth_mode, cli::AuthMode::ApiKeyPlusEmail);
}

TEST(Grammar, EveryBoundaries) {
  struct Case {
    std::string text;
    std::uint64_t value;
  };
  // The second value is 2^64 - 1, the largest that fits. Leading zeros do not mean octal, so
  // "00042" is 42, and a plus sign is allowed.
  const Case accepted[] = {
      {"0", 0}, {"18446744073709551615", 18446744073709551615ULL}, {"00042", 42}, {"+5", 5}};
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    const Cli parsed = must_parse({"watch", "request", "--url", "u", "--every", c.text});
    EXPECT_EQ(watch_args(parsed).interval_seconds, c.value);
  }
}

TEST(Grammar, QaRequestDefaultsAndPaths) {
  const Cli bare_cli = must_parse({"qa", "request", "--site", "s"});
  const auto& bare = qa_args(bare_cli);
  EXPECT_EQ(bare.site, "s");
  EXPECT_EQ(bare.focus, cli::QaFocus::Visual);
  EXPECT_EQ(bare.cadence, cli::QaCadence::OneTime);
  EXPECT_TRUE(bare.paths.empty());
  EXPECT_FALSE(bare.repo || bare.concern || bare.email);

  const Cli full_cli =
      must_parse({"qa", "request", "--site", "s", "--path", "/b,c", "--focus", "visual-copy",
                  "--cadence", "on-deploy", "--path=/a", "--repo", "r", "--concern", "c"});
  const auto& full = qa_args(full_cli);
  // A comma does not split a path, and repeated options keep their command-line order, whichever
  // way the value is attached.
  EXPECT_EQ(full.paths, (std::vector<std::string>{"/b,c", "/a"}));
  EXPECT_EQ(full.focus, cli::QaFocus::VisualCopy);
  EXPECT_EQ(full.cadence, cli::QaCadence::OnDeploy);
  EXPECT_EQ(full.repo, "r");
  EXPECT_EQ(full.concern, "c");
}

TEST(Grammar, BaseUrlAndConfigAcrossLevels) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string base_url;
  };
  const Case cases[] = {
      {{"--base-url", "a", "watch", "request", "--url", "u", "--base-url", "b"}, {}, "b"},
      {{"--base-url", "a", "watch", "request", "--url", "u"}, {{"TERVALIN_BASE_URL", "e"}}, "a"},
      {{"watch", "--base-url", "w", "request", "--url", "u"}, {{"TERVALIN_BASE_URL", "e"}}, "w"},
      {{"watch", "request", "--url", "u"}, {{"TERVALIN_BASE_URL", "e"}}, "e"},
      {{"watch", "request", "--url", "u"}, {{"TERVALIN_BASE_URL", ""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base_url);
    EXPECT_EQ(must_parse(c.words, c.env).base_url, c.base_url);
  }
  EXPECT_EQ(must_parse({"auth", "show"}, {{"TERVALIN_CONFIG_PATH", "/c.json"}}).config, "/c.json");
  EXPECT_EQ(must_parse({"--config", "\xFF.json", "auth", "show"}).config, "\xFF.json");
  // An empty variable is rejected unless --config is given at every level of the path.
  EXPECT_EQ(must_parse({"--config", "a", "auth", "--config", "b", "show", "--config", "c"},
                       {{"TERVALIN_CONFIG_PATH", ""}})
                .config,
            "c");
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--config", "a", "auth", "show"},
                                             {"auth", "show", "--config", "c"},
                                             {"--config", "a", "auth", "show", "--config", "c"}}) {
    const auto rejected = parse(words, {{"TERVALIN_CONFIG_PATH", ""}});
    ASSERT_TRUE(std::holds_alternative<std::string>(rejected));
    EXPECT_EQ(std::get<std::string>(rejected).rfind(
                  "error: a value is required for '--config <CONFIG>' but none was supplied\n", 0),
              0u);
  }
}

TEST(Grammar, ImportKeyTokenAndAccountIdInEitherOrder) {
  // The token is positional and may stand before or after the option, or behind "--".
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"auth", "import-key", "tok", "--account-id", "acc"},
           {"auth", "import-key", "--account-id", "acc", "tok"},
           {"auth", "import-key", "--account-id=acc", "--", "tok"}}) {
    const Cli parsed = must_parse(words);
    const auto& auth = std::get<cli::Command::Auth>(parsed.command.command);
    const auto& import = std::get<cli::AuthCommand::ImportKey>(auth.command.command);
    EXPECT_EQ(import.args.token, "tok");
    EXPECT_EQ(import.args.account_id, "acc");
  }
  // Only the "--" makes a word with a leading dash a token instead of an option.
  const Cli dashed = must_parse({"auth", "import-key", "--", "-tok"});
  const auto& auth = std::get<cli::Command::Auth>(dashed.command.command);
  EXPECT_EQ(std::get<cli::AuthCommand::ImportKey>(auth.command.command).args.token, "-tok");
}

TEST(Grammar, ExtractionMessages) {
  // Each step below supplies what the previous message asked for, so the order of the checks is
  // tested too: base_url comes before the subcommand.
  cli::Matches matches;
  EXPECT_EQ(cli::extract(matches).error().message,
            "the following required argument was not provided: base_url");
  const cli::CommandSpec& root = cli::grammar();
  cli::LevelMatch top;
  top.command = &root;
  matches.levels.push_back(top);
  matches.globals.emplace_back("base_url", cli::ArgMatch{{"b"}, cli::Source::Default});
  EXPECT_EQ(cli::extract(matches).error().message,
            "a subcommand is required but one was not provided");
  // The levels hold pointers to their specs, so `unknown` has to outlive the extraction calls that
  // read them.
  const cli::CommandSpec unknown{.name = "bogus"};
  for (const auto* level : {&root.subcommands[0], &unknown}) {
    cli::LevelMatch match;
    match.command = level;
    matches.levels.push_back(match);
  }
  EXPECT_EQ(cli::extract(matches).error().message, "the subcommand 'bogus' wasn't recognized");
  // Index 2 held "bogus" until now. The new spec is picked by position, so reordering the
  // grammar's first subcommands would change what this tests.
  matches.levels[2].command = &root.subcommands[0].subcommands[0];  // import-key, no token
  EXPECT_EQ(cli::extract(matches).error().message,
            "the following required argument was not provided: token");
}

}  // namespace
