// What the network steps are judged against: the way of the one request (its endpoint, the
// proxy it goes through, its limits, whether it carries the key) and its final reply.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "http/proxy.hpp"
#include "http/settings.hpp"
#include "url/url.hpp"

namespace doctor {

// What the steps are judged against.
struct Way {
  url::Url url;                      // the account endpoint's
  std::optional<http::Proxy> proxy;  // the one it goes through
  bool default_host = false;         // its host is the default service's
  http::Limits limits;
  bool with_key = false;                       // the GET carries the stored key
  std::string base_url;                        // in use, without credentials
  std::optional<std::string> stored_base_url;  // the one the configuration file names

  bool https() const { return url.scheme() == "https"; }
  // CONNECT through an HTTP or HTTPS proxy.
  bool tunnel() const;
  // Handshakes the first hop needs: the https proxy's, the service's.
  std::size_t handshakes() const;
};

// The final reply, when there was one.
struct Exchange {
  unsigned status = 0;
  std::string content_type;
  std::optional<std::string> body;  // nullopt when it broke off or took too long
};

// A time limit as the doctor says it: "30 s", "250 ms"; rounded up to whole seconds when
// `whole`.
std::string limit_text(std::chrono::milliseconds limit, bool whole = false);

}  // namespace doctor
