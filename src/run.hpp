// One command, from its record to the printed document: load, act, save, print.
#pragma once

#include "cli/records.hpp"
#include "json/document.hpp"
#include "util/result.hpp"

namespace http {
struct Settings;
}

namespace run {

// Carries out the one command of `cli`: resolves and loads the configuration (for every
// command), acts (a local auth command here, a remote one through `service`), saves, and
// returns the document to print. Prints nothing. `transport` replaces the transport's default
// settings (for tests).
util::Result<json::Document> execute(const cli::Cli& cli,
                                     const http::Settings* transport = nullptr);

// execute, then the document on standard output as the last step: a failed command prints
// nothing there. Returns the document printed.
util::Result<json::Document> run(const cli::Cli& cli);

}  // namespace run
