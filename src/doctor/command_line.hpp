// tervalin-doctor's command line as a table: tervalin's own --base-url and --config, and
// --json; and what its man page says of its steps, its time and its JSON document. The
// program, its man page and its completions all read them.
#pragma once

#include <span>
#include <string_view>

#include "cli/spec.hpp"

namespace doctor {

const cli::CommandSpec& command_line();

// A name and what it means: a step, or a member of the JSON document.
struct Term {
  std::string_view name;
  std::string_view text;
};

// The steps, in the order they run.
std::span<const Term> steps();

// How long an examination can take.
extern const std::string_view kDuration;

// The members of the --json document, and of each of its steps.
std::span<const Term> json_members();
std::span<const Term> json_facts();

}  // namespace doctor
