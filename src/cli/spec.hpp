// What a command line is made of: options, positionals and commands, as constant tables.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace cli {

struct Command;     // cli/records.hpp: what a program's command line is made into
struct LevelMatch;  // cli/parser.hpp: what one command level of a command line matched

enum class ValueType : std::uint8_t {
  Text,      // valid UTF-8, may be empty
  Path,      // any bytes, must not be empty
  Unsigned,  // u64 in decimal, optional leading '+', at most `max`
  Choice,    // exactly one of `choices`
  Flag,      // no value: given ("true") or not
};

// One long option taking one value per occurrence.
struct OptionSpec {
  std::string_view id{};          // record field it fills
  std::string_view name{};        // long name without the dashes
  std::string_view value_name{};  // shown as <VALUE_NAME>
  ValueType type = ValueType::Text;
  std::span<const std::string_view> choices{};
  std::optional<std::string_view> default_text{};  // command-line text, checked like typed text
  std::string_view env{};                          // environment fallback, or empty
  bool required = false;
  bool repeatable = false;
  bool global = false;  // declared on the root, accepted at every level
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();  // for Unsigned
  std::string_view help{};  // what it does, in the help page (tervalin's options have none)
};

struct PositionalSpec {
  std::string_view id{};
  std::string_view value_name{};
  bool required = false;
};

// Makes the record of a complete command line from the matches of its last level.
using Extractor = util::Result<Command> (*)(const LevelMatch& level);

// A command: its own options and positionals, or subcommands (at most one of which is chosen).
// A leaf that a program runs carries its extractor and the summary its man page shows.
struct CommandSpec {
  std::string_view name{};
  std::string_view about{};    // shown at the head of the help page, when set
  std::string_view summary{};  // what the command does, for the man page
  std::span<const OptionSpec> options{};
  std::span<const PositionalSpec> positionals{};
  std::span<const CommandSpec> subcommands{};
  std::string_view version{};  // "-V/--version" prints "{name} {version}" when set
  Extractor extract = nullptr;
};

// The subcommand of `spec` named `name`, or nullptr.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name);

// The options a level accepts, in help order: its own, then the root's global ones.
std::vector<const OptionSpec*> options_of(const CommandSpec& root, const CommandSpec& spec);

// The command at `path` (names below the root), or nullptr when there is none.
const CommandSpec* command_at(const CommandSpec& root, std::span<const std::string_view> path);

// An argument as help and errors show it: "--every <INTERVAL_SECONDS>", "<TOKEN>".
std::string arg_text(const OptionSpec& option);
std::string arg_text(const PositionalSpec& positional);

}  // namespace cli
