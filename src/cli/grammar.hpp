// tervalin's command tree as one constant table, the single source of its commands, options,
// help, man page and completions, and the parse of the process's arguments into its records.
#pragma once

#include <string_view>
#include <variant>

#include "cli/parser.hpp"
#include "cli/records.hpp"
#include "util/result.hpp"

namespace cli {

inline constexpr std::string_view kProgram = "tervalin";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDefaultBaseUrl = "https://tervalin.com";

// The whole command tree of tervalin; a constant, built by the compiler.
const CommandSpec& grammar();

// Fills the records from a successful parse: the globals, then the extractor of the last
// level. Fails with "the following required argument was not provided: {field}", "a
// subcommand is required but one was not provided" or "the subcommand '{name}' wasn't
// recognized".
util::Result<Cli> extract(const Matches& matches);

// Parses the process's arguments, reading TERVALIN_BASE_URL and TERVALIN_CONFIG_PATH from `env`
// once: the command, or the exit that help, version or a usage error asks for.
std::variant<Cli, Exit> parse_command_line(int argc, const char* const* argv,
                                           const util::EnvLookup& env);

}  // namespace cli
