// The environment and the other inputs of a process: how code reads them, so that tests can give
// their own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// Looks up an environment variable as raw bytes; nullopt when it is not set. Code that reads the
// environment takes one, so that tests can give it their own. A class rather than an alias, so
// that headers which only pass one along can declare it (`class EnvLookup;`) without this one.
class EnvLookup : public std::function<std::optional<std::string>(std::string_view)> {
 public:
  using function::function;
};

// The process environment. Only a program's `main` reads it (through Process::current) and
// passes it down.
EnvLookup process_env();

// An environment with no variables set.
EnvLookup no_env();

// What a process starts with beside its arguments, read once at its edge (`main`) and passed
// down, so that nothing below main reads the environment or asks what a stream is.
struct Process {
  EnvLookup env = no_env();
  bool stdout_terminal = false;
  bool stderr_terminal = false;

  // This process's own: its environment, and whether its standard output and error are
  // terminals.
  static Process current();
};

}  // namespace util
