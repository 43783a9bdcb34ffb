// What one call's client is made with: time limits, trust anchors, the environment it reads
// proxies from, and an optional observer. Light on purpose: the layers above name it.
#pragma once

#include <chrono>
#include <optional>
#include <span>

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

struct Settings {
  Limits limits;
  // The roots a server's chain must lead to; none given: the public ones, made when a TLS
  // connection first needs them (a plain-HTTP request never does).
  std::optional<std::span<const TrustAnchor>> anchors;
  // The proxy variables are read from this: none are set unless the program passes its own.
  util::EnvLookup env = util::no_env();
  trace::Observer* observer = nullptr;  // learns of every step (tervalin-doctor); none by default
};

}  // namespace http
