// tervalin-doctor's command line as a table: tervalin's own --base-url and --config, and
// --json. The program, its man page and its completions all read it.
#pragma once

#include "cli/spec.hpp"

namespace doctor {

const cli::CommandSpec& command_line();

}  // namespace doctor
