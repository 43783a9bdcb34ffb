// What one call's client is made with: time limits and trust anchors (the program's Tuning),
// the environment it reads proxies from, and an optional observer.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "http/trust_anchors.hpp"
#include "util/env.hpp"

namespace http {

namespace trace {
class Observer;
}

struct Limits {
  // From sending the request until the final reply's head has arrived, redirects included.
  std::chrono::milliseconds head{30'000};
  // For reading the whole body, counted from the start of the read.
  std::chrono::milliseconds body{30'000};
};

// What a program chooses for the clients it makes: the time limits and the roots. The
// program's own by default; a test's shorter limits and its own roots are the one seam through
// which tests change a request. The environment is not among them: each program's main reads
// it once and hands it down beside these.
struct Tuning {
  Limits limits;
  // The roots a server's chain must lead to; none given: the public ones, made when a TLS
  // connection first needs them (a plain-HTTP request never does).
  std::optional<std::span<const TrustAnchor>> anchors;
};

struct Settings : Tuning {
  // The proxy variables are read from this: none are set unless the program passes its own.
  util::EnvLookup env = util::no_env();
  trace::Observer* observer = nullptr;  // learns of every step (tervalin-doctor); none by default
};

// A program's client settings: its tuning (nullptr: the defaults) and the process's environment.
inline Settings settings_of(const Tuning* tuning, util::EnvLookup env) {
  Settings settings;
  if (tuning != nullptr) static_cast<Tuning&>(settings) = *tuning;
  settings.env = std::move(env);
  return settings;
}

}  // namespace http
