#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/style.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace cli {

enum class ValueType : std::uint8_t {
  Text,      // valid UTF-8, may be empty
  Path,      // any bytes, must not be empty
  Unsigned,  // u64 in decimal, optional leading '+'
  Choice,    // exactly one of `choices`
};

// One long option taking one value per occurrence.
struct OptionSpec {
  std::string_view id{};          // record field it fills
  std::string_view name{};        // long name without the dashes
  std::string_view value_name{};  // shown as <VALUE_NAME>
  ValueType type = ValueType::Text;
  std::vector<std::string_view> choices{};
  std::optional<std::string> default_text{};  // held as command-line text, checked like typed text
  std::string_view env{};                     // environment fallback, or empty
  bool required = false;
  bool repeatable = false;
  bool global = false;  // declared on the root, accepted at every level
};

struct PositionalSpec {
  std::string_view id{};
  std::string_view value_name{};
  bool required = false;
};

// A command: its own options and positionals, or subcommands (at most one of which is chosen).
struct CommandSpec {
  std::string_view name{};
  std::string_view about{};  // shown at the head of the help page, when set
  std::vector<OptionSpec> options{};
  std::vector<PositionalSpec> positionals{};
  std::vector<CommandSpec> subcommands{};
  std::string_view version{};  // "-V/--version" prints "{name} {version}" when set
};

// Where a value came from, weakest first.
enum class Source : std::uint8_t { None, Default, Env, CommandLine };

struct ArgMatch {
  std::vector<std::string> values;
  Source source = Source::None;
};

// The matches of one command level; options are those the level accepts, in help order.
struct LevelMatch {
  const CommandSpec* command = nullptr;
  std::vector<const OptionSpec*> option_specs;
  std::vector<ArgMatch> options;
  std::vector<ArgMatch> positionals;

  // The match of the option or positional filling `id`, or nullptr when this level has none.
  const ArgMatch* find(std::string_view id) const;
};

// A successful parse: one level per command of the path, root first. Global options are
// resolved across levels into `globals`.
struct Matches {
  std::vector<LevelMatch> levels;
  std::vector<std::pair<std::string_view, ArgMatch>> globals;

  const ArgMatch* global(std::string_view id) const;
};

// The parser ends the process: help or version on stdout (status 0), help on stderr or a usage
// error (status 2).
struct Exit {
  int status = 0;
  bool to_stderr = false;
  Styled text;
};

// Parses `words` (the argument vector without the program path) against `root`. `program` is
// the name usage lines show for the root.
std::variant<Matches, Exit> parse(const CommandSpec& root, std::span<const std::string> words,
                                  std::string_view program, const util::EnvLookup& env);

// The subcommand of `spec` named `name`, or nullptr.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name);

// The options a level accepts, in help order: its own, then the root's global ones.
std::vector<const OptionSpec*> options_of(const CommandSpec& root, const CommandSpec& spec);

// The command at `path` (names below the root), or nullptr when there is none.
const CommandSpec* command_at(const CommandSpec& root, std::span<const std::string_view> path);

// An argument as help and errors show it: "--every <INTERVAL_SECONDS>", "<TOKEN>".
std::string arg_text(const OptionSpec& option);
std::string arg_text(const PositionalSpec& positional);

// The file name of the executable as started, or `fallback` when there is none in UTF-8.
std::string program_name(std::string_view argv0, std::string_view fallback);

// Parses a u64 like Rust's str::parse; returns the error description on failure.
util::Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace cli
