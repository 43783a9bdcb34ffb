/*
 * Tests the parser against a small constant grammar, so that these expectations do not depend on
 * the program's own commands. The local parse runs words and an environment through cli::parse and
 * flattens the outcome into a Parsed: matches on success, otherwise the status and text of the
 * exit. value_of reads one argument at a given depth, where level 0 is the root and level 1 its
 * subcommand. Usage errors are compared as whole texts, so the names, order and spelling in the
 * grammar are part of what the tests expect.
 */
#include "cli/parser.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/suggest.hpp"

#include "support/env.hpp"

namespace {

using cli::CommandSpec;
using cli::OptionSpec;
using cli::Source;
using cli::ValueType;

// A small grammar of its own: global options with env and default, a leaf with typed and
// repeatable options, and a leaf with a positional.
constexpr OptionSpec kGlobals[] = {
    {.id = "level",
     .name = "level",
     .value_name = "LEVEL",
     .default_text = "low",
     .env = "APP_LEVEL",
     .global = true},
    {.id = "dir",
     .name = "dir",
     .value_name = "DIR",
     .type = ValueType::Path,
     .env = "APP_DIR",
     .global = true},
};
// The error texts list the choices in this order.
constexpr std::string_view kColors[] = {"red", "green", "blue"};
// --name is the only required option, so it is the only one the usage line of "run" spells out;
// the others are covered by [OPTIONS].
constexpr OptionSpec kRunOptions[] = {
    {.id = "name", .name = "name", .value_name = "NAME", .required = true},
    {.id = "tag", .name = "tag", .value_name = "TAG", .repeatable = true},
    {.id = "count",
     .name = "count",
     .value_name = "COUNT",
     .type = ValueType::Unsigned,
     .default_text = "1"},
    {.id = "color",
     .name = "color",
     .value_name = "COLOR",
     .type = ValueType::Choice,
     .choices = kColors},
};
// Being required, the target shows in the usage line without brackets around it, and "go" alone is
// an error.
constexpr cli::PositionalSpec kGoPositionals[] = {
    {.id = "target", .value_name = "TARGET", .required = true}};
// Gives "rum" a level below it, so that a missing subcommand can be tested away from the root as
// well.
constexpr CommandSpec kDeep[] = {{.name = "deep"}};
// "run" and "rum" differ in one letter on purpose of the tips: "ru" is close to both, and the
// message names them in this order.
constexpr CommandSpec kCommands[] = {
    {.name = "run", .options = kRunOptions},
    {.name = "go", .positionals = kGoPositionals},
    {.name = "rum", .subcommands = kDeep},
};
// Only the root has a version, so -V works there and is an unexpected argument after "go". The
// specs refer to the arrays above, which have static storage and so stay valid for every test.
constexpr CommandSpec kTiny{.name = "app",
                            .about = "A tiny app.",
                            .options = kGlobals,
                            .subcommands = kCommands,
                            .version = "1.2"};

const CommandSpec& tiny() {
  return kTiny;
}

// `matches` is set only when parsing succeeded. Status 0 alone does not show that, because a help
// exit has it too, so tests check `matches` before they read values.
struct Parsed {
  std::optional<cli::Matches> matches;
  int status = -1;
  std::string text;
};

Parsed parse(std::vector<std::string> words, std::map<std::string, std::string> env = {}) {
  const util::EnvLookup lookup = test_support::env_of(std::move(env));
  // The words must stay alive while cli::parse reads these views; the returned Parsed outlives
  // them, so nothing a test reads later may point into `words`.
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto outcome = cli::parse(tiny(), views, "app", lookup);
  Parsed parsed;
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) {
    parsed.status = exit->status;
    // The expected texts in the tests below are written for this rendering, so changing the
    // argument would affect every one of them.
    parsed.text = exit->text.render(false);
  } else {
    parsed.matches = std::get<cli::Matches>(std::move(outcome));
    parsed.status = 0;
  }
  return parsed;
}

std::string value_of(const Parsed& parsed, std::size_t level, std::string_view id) {
  const cli::ArgMatch* match = parsed.matches->levels.at(level).find(id);
  if (match == nullptr || match->values.empty()) return "<none>";
  std::string text;
  for (const auto& v : match->values) text += (text.empty() ? "" : "|") + v;
  return text;
}

TEST(Parser, GlobalOptionResolvesBySourceThenDepth) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string level;
    Source source;
  };
  // The command line wins over the environment, which wins over the default; among command-line
  // values the deeper one wins, so "top" at the root loses to "deep" after "go". The source is
  // checked as well, since a right value could come from the wrong place.
  const Case cases[] = {
      {{"go", "t"}, {}, "low", Source::Default},
      {{"go", "t"}, {{"APP_LEVEL", "env"}}, "env", Source::Env},
      {{"go", "t"}, {{"APP_LEVEL", ""}}, "", Source::Env},  // set but empty: the empty text
      {{"--level", "top", "go", "t"}, {{"APP_LEVEL", "env"}}, "top", Source::CommandLine},
      {{"--level", "top", "go", "--level", "deep", "t"}, {}, "deep", Source::CommandLine},
      {{"go", "--level=deep", "t"}, {}, "deep", Source::CommandLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front() + " " + c.words.back());
    const Parsed parsed = parse(c.words, c.env);
    // ASSERT leaves the test here on failure, before the empty optional is dereferenced.
    ASSERT_TRUE(parsed.matches) << parsed.text;
    const cli::ArgMatch* level = parsed.matches->global("level");
    ASSERT_NE(level, nullptr);
    EXPECT_EQ(level->values.at(0), c.level);
    EXPECT_EQ(level->source, c.source);
  }
}

TEST(Parser, ValuesJoinedOrSeparateAndTheDoubleDash) {
  const Parsed joined =
      parse({"run", "--name=-dash=x", "--tag", "a,b", "--tag=c", "--count", "+07"});
  ASSERT_TRUE(joined.matches) << joined.text;
  EXPECT_EQ(value_of(joined, 1, "name"), "-dash=x");
  EXPECT_EQ(value_of(joined, 1, "tag"), "a,b|c");
  EXPECT_EQ(value_of(joined, 1, "count"), "+07");

  // After "--" a word with a dash is an ordinary positional.
  const Parsed dashed = parse({"go", "--", "-x"});
  ASSERT_TRUE(dashed.matches) << dashed.text;
  EXPECT_EQ(value_of(dashed, 1, "target"), "-x");

  // As a separate word, a value with a leading dash is not taken for --name but reported as an
  // argument of its own; the joined form above accepts it.
  const Parsed as_option = parse({"run", "--name", "-y"});
  EXPECT_EQ(as_option.status, 2);
  EXPECT_NE(as_option.text.find("error: unexpected argument '-y' found"), std::string::npos);
}

TEST(Parser, UsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::map<std::string, std::string> env;
    std::string text;
  };
  // The tail shared by the errors of "run"; it opens with the blank line that ends the message.
  const std::string run_usage =
      "\n\nUsage: app run [OPTIONS] --name <NAME>\n\nFor more information, try '--help'.\n";
  // Some cases hold two mistakes and fix which one is reported: "--nmae" and "--zzz" also lack the
  // required --name, yet the unknown argument wins. Choices are matched by case, so "Red" is
  // refused with a tip, while "purple" resembles nothing and gets none. An empty APP_DIR is an
  // error because its option is a path, unlike the empty APP_LEVEL accepted above. "help" is
  // listed among the subcommands although the grammar does not declare it.
  const Case cases[] = {
      {{"run", "--name", "n", "--count", "x1"},
       {},
       "error: invalid value 'x1' for '--count <COUNT>': invalid digit found in string" +
           run_usage},
      {{"run", "--name", "n", "--color", "Red"},
       {},
       "error: invalid value 'Red' for '--color <COLOR>'\n  [possible values: red, green, blue]\n\n"
       "  tip: a similar value exists: 'red'" +
           run_usage},
      {{"run", "--name", "n", "--color", "purple"},
       {},
       "error: invalid value 'purple' for '--color <COLOR>'\n  [possible values: red, green, "
       "blue]" +
           run_usage},
      {{"run", "--name", "a", "--name", "b"},
       {},
       "error: the argument '--name <NAME>' cannot be used multiple times" + run_usage},
      {{"run", "--name"},
       {},
       "error: a value is required for '--name <NAME>' but none was supplied" + run_usage},
      {{"run", "--name", "n", "--color"},
       {},
       "error: a value is required for '--color <COLOR>' but none was supplied\n"
       "  [possible values: red, green, blue]" +
           run_usage},
      {{"run", "--nmae", "n"},
       {},
       "error: unexpected argument '--nmae' found\n\n  tip: a similar argument exists: '--name'" +
           run_usage},
      {{"run", "--zzz"}, {}, "error: unexpected argument '--zzz' found" + run_usage},
      {{"run"},
       {},
       "error: the following required arguments were not provided:\n  --name <NAME>" + run_usage},
      {{"run", "--name", "n"},
       {{"APP_DIR", ""}},
       "error: a value is required for '--dir <DIR>' but none was supplied" + run_usage},
      {{"go"},
       {},
       "error: the following required arguments were not provided:\n  <TARGET>\n\n"
       "Usage: app go [OPTIONS] <TARGET>\n\nFor more information, try '--help'.\n"},
      {{"go", "a", "b"},
       {},
       "error: unexpected argument 'b' found\n\nUsage: app go [OPTIONS] <TARGET>\n\n"
       "For more information, try '--help'.\n"},
      {{"go", "-V"},
       {},
       "error: unexpected argument '-V' found\n\nUsage: app go [OPTIONS] <TARGET>\n\n"
       "For more information, try '--help'.\n"},
      {{"ru"},
       {},
       "error: unrecognized subcommand 'ru'\n\n  tip: some similar subcommands exist: 'run', "
       "'rum'\n\n"
       "Usage: app [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"xyz"},
       {},
       "error: unrecognized subcommand 'xyz'\n\nUsage: app [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{"--", "go"},
       {},
       "error: unexpected argument '--' found\n\n"
       "  tip: subcommand 'go' exists; to use it, remove the '--' before it\n\n"
       "Usage: app [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"--level", "x"},
       {},
       "error: 'app' requires a subcommand but one was not provided\n  [subcommands: run, go, rum, "
       "help]\n\n"
       "Usage: app [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"rum", "--level", "x"},
       {},
       "error: 'app rum' requires a subcommand but one was not provided\n  [subcommands: deep, "
       "help]\n\n"
       "Usage: app rum [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"--help=x"},
       {},
       "error: unexpected value 'x' for '--help' found; no more were expected\n\n"
       "Usage: app [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    const Parsed parsed = parse(c.words, c.env);
    EXPECT_EQ(parsed.status, 2);
    // The whole text is compared, final line feed included, so a change of wording or spacing in
    // any message shows up here.
    EXPECT_EQ(parsed.text, c.text);
  }
}

TEST(Parser, HelpVersionAndBareCommands) {
  const Parsed help = parse({"go", "--help"});
  EXPECT_EQ(help.status, 0);
  // Both ways to ask for help must give the same text, so the full comparison below covers the two
  // of them.
  EXPECT_EQ(help.text, parse({"help", "go"}).text);
  // The root's global options are listed for the leaf too. The longest entry, "--level <LEVEL>",
  // sets the column where the descriptions start.
  EXPECT_EQ(help.text,
            "Usage: app go [OPTIONS] <TARGET>\n\n"
            "Arguments:\n  <TARGET>\n\n"
            "Options:\n"
            "      --level <LEVEL>  [env: APP_LEVEL=] [default: low]\n"
            "      --dir <DIR>      [env: APP_DIR=]\n"
            "  -h, --help           Print help\n");
  EXPECT_EQ(parse({"-V"}).text, "app 1.2\n");
  EXPECT_EQ(parse({"run", "-h"}).status, 0);  // required options do not stop help
  const Parsed bare = parse({});
  // Without any words the help text is shown, but with the status of a usage error; only its
  // beginning is compared.
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.text.rfind("A tiny app.\n\nUsage: app [OPTIONS] <COMMAND>\n", 0), 0u);
  // An environment variable counts as something given at that level.
  EXPECT_NE(parse({}, {{"APP_LEVEL", "x"}}).text.find("requires a subcommand"), std::string::npos);
  const Parsed unknown_help = parse({"help", "nope"});
  // Asking for help on an unknown command is a usage error, unlike help on a known one, which ends
  // with 0.
  EXPECT_EQ(unknown_help.status, 2);
  EXPECT_EQ(unknown_help.text.rfind("error: unrecognized subcommand 'nope'\n", 0), 0u);
}

TEST(Parser, ParseU64) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The number after the largest 64-bit value, 2^64, is already too large. In the last case the
  // overflow comes at the 20th digit, before the "x" is reached, so it is the error reported. A
  // lone "+" is not empty text but a sign without digits, and spaces are not skipped.
  const Case cases[] = {
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"0018", "18"},
      {"+5", "5"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-5", "invalid digit found in string"},
      {"1.5", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = cli::parse_u64(c.text);
    // Number and error are folded into one string to fit a single table column; to_string prints
    // plain decimal, so "0018" is expected as "18".
    EXPECT_EQ(parsed ? std::to_string(*parsed) : parsed.error().message, c.outcome);
  }
}

}  // namespace
