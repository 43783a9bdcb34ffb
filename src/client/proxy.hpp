#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/url.hpp"

namespace client {

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment.
EnvLookup process_env();

// A proxy to send a request through, ready for libcurl.
struct Proxy {
  std::string address;  // scheme://host:port
  std::optional<std::string> username;
  std::optional<std::string> password;
};

// The proxy settings read from the environment when a client is made.
class ProxySettings {
 public:
  // REQUEST_METHOD set: no proxy at all. Otherwise ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
  // NO_PROXY, each upper case first, then lower case; values that are not UTF-8 or cannot be
  // read as a proxy URL count as unset.
  static ProxySettings from_env(const EnvLookup& env);

  // The proxy for a request URL, or nullopt for a direct connection.
  std::optional<Proxy> proxy_for(const url::Url& target) const;

 private:
  struct Exemptions {
    std::vector<std::string> domains;  // lower case, leading dot removed; "*" matches all names
    struct Range {
      unsigned char address[16];
      int family;  // 4 or 6
      int prefix;
    };
    std::vector<Range> ranges;
  };
  std::optional<Proxy> all_;
  std::optional<Proxy> http_;
  std::optional<Proxy> https_;
  Exemptions exemptions_;
  bool exempt(const url::Url& target) const;
};

}  // namespace client
