// The command-line engine: a word list and a table of commands in, the matches of each level
// or a request to exit (help, version, usage error) out. It prints nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/exit.hpp"
#include "cli/spec.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace cli {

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

// Parses `words` (the argument vector without the program path) against `root`. `program` is
// the name usage lines show for the root.
std::variant<Matches, Exit> parse(const CommandSpec& root, std::span<const std::string_view> words,
                                  std::string_view program, const util::EnvLookup& env);

// Whether `value` passes the checks a typed value of `option` gets.
bool accepts_value(const OptionSpec& option, const std::string& value);

// The file name of the executable as started, or `fallback` when there is none in UTF-8.
std::string program_name(std::string_view argv0, std::string_view fallback);

// Parses a u64 like Rust's str::parse; returns the error description on failure.
util::Result<std::uint64_t> parse_u64(std::string_view text);

}  // namespace cli
