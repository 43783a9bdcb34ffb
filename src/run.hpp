#pragma once

#include "cli/grammar.hpp"
#include "util/result.hpp"

namespace run {

// Resolves and loads the configuration, then carries out the one command of `cli`. Standard
// output is written only as the last step, after any save succeeded.
util::Result<void> run(cli::Cli cli);

}  // namespace run
