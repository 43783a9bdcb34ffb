// The environment: how code reads a variable, so that tests can give it their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Looks up an environment variable as raw bytes; nullopt when it is not set. Code that reads the
// environment takes one, so that tests can give it their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvLookup process_env();

}  // namespace util
