// An environment of the test's own, for the code that reads the environment through
// util::EnvLookup.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/env.hpp"

namespace test_support {

using Env = std::map<std::string, std::string>;

inline util::EnvLookup env_of(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    const auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace test_support
