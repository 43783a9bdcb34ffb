#include "util/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/file.hpp"

namespace util {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // Variable names are short: a copy on the stack gives getenv its terminated string.
    char terminated[64];
    const char* value = nullptr;
    if (name.size() < sizeof terminated) {
      std::memcpy(terminated, name.data(), name.size());
      terminated[name.size()] = '\0';
      value = std::getenv(terminated);
    } else {
      value = std::getenv(std::string(name).c_str());
    }
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

EnvLookup no_env() {
  return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

Process Process::current() {
  return Process{process_env(), is_terminal(STDOUT_FILENO), is_terminal(STDERR_FILENO)};
}

}  // namespace util
