// The standard streams of a program as its `main` finds them: the one colour decision that
// every program makes, from the environment and the terminals.
#pragma once

#include "cli/exit.hpp"
#include "util/env.hpp"

namespace cli {

// Standard output and error of a process with this environment and these terminals, each
// styled as `use_color` decides (NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI).
Streams streams_of(const util::EnvLookup& env, bool stdout_terminal, bool stderr_terminal);

// The same for a process's inputs.
inline Streams streams_of(const util::Process& process) {
  return streams_of(process.env, process.stdout_terminal, process.stderr_terminal);
}

}  // namespace cli
