// What tervalin-doctor examines: what the command line and the environment give, as tervalin
// reads them. Built once, by the doctor's main (or a test); nothing below changes it.
#pragma once

#include <optional>
#include <string>

#include "cli/exit.hpp"
#include "util/env.hpp"

namespace http {
struct Tuning;
}

namespace doctor {

struct Inputs {
  std::string base_url;
  cli::Source base_url_source = cli::Source::Default;
  std::optional<std::string> config;  // --config or TERVALIN_CONFIG_PATH
  cli::Source config_source = cli::Source::None;
  // The process's environment: HOME and the proxy variables, as tervalin would read them.
  util::EnvLookup env = util::no_env();
  // The transport's limits and roots: nullptr for tervalin's own; a test's shorter ones and
  // its own roots.
  const http::Tuning* tuning = nullptr;
};

}  // namespace doctor
