// Help pages, usage lines and the layout of usage errors, rendered from the command tables.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/spec.hpp"
#include "cli/style.hpp"
#include "util/env.hpp"

namespace cli {

// The help page of the command at `path` (names below the root; a last name "help" means the
// help of the help subcommand): description, usage line, subcommands, arguments and options
// with their environment variables, defaults and possible values.
Styled help_page(const CommandSpec& root, std::span<const std::string_view> path,
                 std::string_view program, const util::EnvLookup& env);

// "Usage: ..." for the command at `path`.
Styled usage_line(const CommandSpec& root, std::span<const std::string_view> path,
                  std::string_view program);

// A usage error in the fixed layout: the "error:" block, an optional tip, the usage line and
// the pointer to --help.
Styled usage_error(const Styled& message, const Styled& tip, const Styled& usage);

// The program's name and the command names of `path`, separated by spaces.
std::string command_line_text(std::string_view program, std::span<const std::string_view> path);

}  // namespace cli
