// tervalin-doctor's command line as a table: tervalin's own --base-url and --config, and
// --json; and what its man page says of its time and its JSON document (of its steps:
// doctor/steps.hpp). The program, its man page and its completions all read them.
#pragma once

#include <span>
#include <string_view>

#include "cli/spec.hpp"

namespace doctor {

const cli::CommandSpec& command_line();

// A name and what it means: a member of the JSON document.
struct Term {
  std::string_view name;
  std::string_view text;
};

// How long an examination can take.
extern const std::string_view kDuration;

// The members of the --json document (the steps and their facts: step_table()).
std::span<const Term> json_members();

}  // namespace doctor
