// The choice of a proxy for a request, from the environment: the proxy variables and the
// NO_PROXY exemption list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/net.hpp"
#include "url/url.hpp"
#include "util/env.hpp"

namespace http {

// The kinds of proxy, each a row of kProxyKinds. `socks` means SOCKS5; any scheme not listed
// is Unsupported, and a request that would go through such a proxy fails rather than going
// direct.
enum class ProxyKind { Http, Https, Socks4, Socks4a, Socks5, Socks5h, Unsupported };

// What goes over the connection to a proxy: HTTP (a request in absolute form, or CONNECT for
// a tunnel), or a SOCKS handshake of version 4 or 5.
enum class ProxyProtocol { Http, Socks4, Socks5 };

// What a kind of proxy means: the one place that the transport and tervalin-doctor ask.
struct ProxyKindInfo {
  ProxyKind kind;
  std::string_view scheme;  // as the proxy's address names it
  std::uint16_t default_port;
  ProxyProtocol protocol;
  bool tls_to_proxy;    // the connection to the proxy itself is TLS, verified as the service's
  bool proxy_resolves;  // the proxy resolves the service's name (SOCKS4a, SOCKS5h, and HTTP)
};

inline constexpr ProxyKindInfo kProxyKinds[] = {
    {ProxyKind::Http, "http", 80, ProxyProtocol::Http, false, true},
    {ProxyKind::Https, "https", 443, ProxyProtocol::Http, true, true},
    {ProxyKind::Socks4, "socks4", 1080, ProxyProtocol::Socks4, false, false},
    {ProxyKind::Socks4a, "socks4a", 1080, ProxyProtocol::Socks4, false, true},
    {ProxyKind::Socks5, "socks5", 1080, ProxyProtocol::Socks5, false, false},
    {ProxyKind::Socks5h, "socks5h", 1080, ProxyProtocol::Socks5, false, true},
};

// A row for every kind but Unsupported, in the enumeration's order: a kind without its row
// does not compile.
constexpr bool proxy_kinds_complete() {
  constexpr auto rows = sizeof kProxyKinds / sizeof kProxyKinds[0];
  if (rows != static_cast<std::size_t>(ProxyKind::Unsupported)) return false;
  for (std::size_t k = 0; k < rows; ++k) {
    if (static_cast<std::size_t>(kProxyKinds[k].kind) != k) return false;
  }
  return true;
}
static_assert(proxy_kinds_complete(), "every ProxyKind needs its row in kProxyKinds");

// The row of a kind; nullptr for Unsupported.
constexpr const ProxyKindInfo* proxy_kind_info(ProxyKind kind) {
  return kind == ProxyKind::Unsupported ? nullptr : &kProxyKinds[static_cast<std::size_t>(kind)];
}

// A proxy to send a request through.
struct Proxy {
  ProxyKind kind = ProxyKind::Http;
  std::string address;  // scheme://host:port, as the settings name it
  std::string host;     // a name or an IP literal, without brackets
  std::uint16_t port = 0;
  std::optional<std::string> username;  // percent-decoded
  std::optional<std::string> password;
  std::string_view variable;  // the environment variable that named it, when one did

  // Its kind's row; nullptr for a kind tervalin does not speak.
  const ProxyKindInfo* info() const { return proxy_kind_info(kind); }
  // Whether it speaks HTTP (a request in absolute form, CONNECT), not SOCKS.
  bool speaks_http() const { return info() != nullptr && info()->protocol == ProxyProtocol::Http; }
  // Whether the connection to it is TLS.
  bool tls_to_proxy() const { return info() != nullptr && info()->tls_to_proxy; }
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
