// The doctor's examination: every step that a request of tervalin takes, done with tervalin's
// own code and watched through the transport's observer, and what each step found.
#pragma once

#include <optional>
#include <string>

#include "cli/parser.hpp"
#include "doctor/report.hpp"

namespace http {
struct Settings;
}

namespace doctor {

// What the command line and the environment gave, as tervalin reads them.
struct Inputs {
  std::string base_url;
  cli::Source base_url_source = cli::Source::Default;
  std::optional<std::string> config;  // --config or TERVALIN_CONFIG_PATH
  cli::Source config_source = cli::Source::None;
};

// Examines configuration, base URL, proxies, name resolution, connection, TLS and, when a key
// is stored, one GET of the account endpoint (never a POST: nothing is created at the
// service). `transport` gives the limits, roots and environment (HOME and the proxies)
// tervalin would use; the doctor adds its observer. The key, a proxy's password and the base URL's
// password appear nowhere in the report.
Report examine(const Inputs& inputs, const http::Settings& transport);

}  // namespace doctor
