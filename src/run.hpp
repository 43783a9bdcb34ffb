// One command, from its record to the printed document: load, act, save, print.
#pragma once

#include "cli/records.hpp"
#include "json/document.hpp"
#include "util/env.hpp"
#include "util/result.hpp"

namespace http {
struct Tuning;
}

namespace run {

// What a command is run with beside its command line, as `main` gives it.
struct Inputs {
  util::Process process;  // the environment (HOME, the proxies) and the terminals
  // The transport's limits and roots: nullptr for the program's own; a test's shorter ones and
  // its own roots.
  const http::Tuning* tuning = nullptr;
};

// Carries out the one command of `cli`: resolves and loads the configuration (for every
// command), acts (a local auth command here, a remote one through `service`), saves, and
// returns the document to print. Prints nothing.
util::Result<json::Document> execute(const cli::Cli& cli, const Inputs& inputs);

// execute, then the document on standard output as the last step: a failed command prints
// nothing there. Returns the document printed.
util::Result<json::Document> run(const cli::Cli& cli, const Inputs& inputs);

}  // namespace run
