// The choice of a proxy for a request, from the environment: the proxy variables and the
// NO_PROXY exemption list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/net.hpp"
#include "url/url.hpp"
#include "util/env.hpp"

namespace http {

// How a proxy is spoken to. `socks` means SOCKS5; any scheme not listed is Unsupported, and a
// request that would go through such a proxy fails rather than going direct.
enum class ProxyKind { Http, Https, Socks4, Socks4a, Socks5, Socks5h, Unsupported };

// A proxy to send a request through.
struct Proxy {
  ProxyKind kind = ProxyKind::Http;
  std::string address;  // scheme://host:port, as the settings name it
  std::string host;     // a name or an IP literal, without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::string_view variable;  // the environment variable that named it, when one did
};

// The proxy that one value names (a URL; without a scheme, an http one), or nullopt when it
// cannot be read as one with a host.
std::optional<Proxy> parse_proxy(std::string_view value);

// The hosts that NO_PROXY exempts from every proxy.
struct Exemptions {
  std::vector<std::string> domains;  // lower case, leading dot removed; "*" matches all names
  struct Range {
    net::IpAddress network;
    int prefix = 0;
    std::string entry;  // as written
  };
  std::vector<Range> ranges;

  // The entry that exempts the target's host, if one does: an IP host by the address entries
  // only, a host name by the name entries only ("*", the name itself, or a name below it).
  std::optional<std::string> matching_entry(const url::Url& target) const;
};

// The entries of a NO_PROXY value: split at commas, each trimmed of white space; an IP address
// or a CIDR range ("10.0.0.0/8", "::1/128") is an address entry, anything else (but empty) a
// name entry.
Exemptions parse_no_proxy(std::string_view list);

// The proxy for one request URL and why: the variable it came from, or why there is none.
struct ProxyChoice {
  std::optional<Proxy> proxy;
  std::string reason;
};

// The proxy settings read from the environment when a client is made.
class ProxySettings {
 public:
  // REQUEST_METHOD set: no proxy at all. Otherwise ALL_PROXY, HTTP_PROXY, HTTPS_PROXY and
  // NO_PROXY, each upper case first, then lower case; a variable whose value is not UTF-8
  // counts as unset (so the lower-case one is read), and a value that cannot be read as a URL
  // with a host counts as absent.
  static ProxySettings from_env(const util::EnvLookup& env);

  // The proxy for a request URL, or nullopt for a direct connection.
  std::optional<Proxy> proxy_for(const url::Url& target) const;
  // The same choice, with its reason (for tervalin-doctor).
  ProxyChoice choose(const url::Url& target) const;

 private:
  bool request_method_ = false;
  std::optional<Proxy> all_;
  std::optional<Proxy> http_;
  std::optional<Proxy> https_;
  Exemptions exemptions_;
};

}  // namespace http
