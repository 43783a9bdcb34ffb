/*
 * Turns the proxy environment variables into parsed proxies and an exemption list once, in
 * from_env, then answers for each target URL from that stored state. Reading goes from read_var
 * through proxy_of to parse_proxy, and the exemption list goes through parse_no_proxy. At request
 * time, choose and proxy_for pick the scheme's proxy or the general one, then let matching_entry
 * veto it. Those two must keep the same rules, since one explains what the other does.
 */
#include "http/proxy.hpp"

#include <algorithm>
#include <string>

#include "util/text.hpp"

namespace http {

namespace {

// A variable's value and its name: the upper-case one, else the lower-case one; a value that is
// not UTF-8 counts as unset.
struct Variable {
  // A view of the name passed to read_var. from_env passes string literals, so the copy kept in
  // Proxy::variable stays valid for the whole process.
  std::string_view name;
  std::string value;
};

std::optional<Variable> read_var(const util::EnvLookup& env, std::string_view upper,
                                 std::string_view lower) {
  // Only an unset or non-UTF-8 value moves on to the lower-case name. An upper-case value that
  // later fails to parse as a proxy still hides the lower-case one.
  for (const std::string_view name : {upper, lower}) {
    auto value = env(name);
    if (value && util::is_valid_utf8(*value)) return Variable{name, std::move(*value)};
  }
  return std::nullopt;
}

// The kind a proxy URL's scheme names: each kind's own scheme (kProxyKinds), and "socks".
std::optional<ProxyKind> kind_of_scheme(std::string_view scheme) {
  if (scheme == "socks") return ProxyKind::Socks5;
  for (const ProxyKindInfo& row : kProxyKinds) {
    if (row.scheme == scheme) return row.kind;
  }
  return std::nullopt;
}

// The proxy that a variable names, remembering which variable that was.
std::optional<Proxy> proxy_of(const std::optional<Variable>& variable) {
  if (!variable) return std::nullopt;
  auto proxy = parse_proxy(variable->value);
  if (proxy) proxy->variable = variable->name;
  return proxy;
}

}  // namespace

std::optional<Proxy> parse_proxy(std::string_view value_text) {
  const std::string value(value_text);
  auto parsed = url::Url::parse(value);
  constexpr int kNoScheme = static_cast<int>(url::ParseError::MissingSchemeNonRelativeUrl);
  if ((!parsed && parsed.error().code == kNoScheme) || (parsed && !parsed->has_host())) {
    parsed = url::Url::parse("http://" + value);
  }
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  Proxy proxy;
  // An unknown scheme still yields a Proxy, not nullopt, so it counts as chosen and neither
  // ALL_PROXY nor a direct connection takes its place.
  proxy.kind = kind_of_scheme(parsed->scheme()).value_or(ProxyKind::Unsupported);
  const ProxyKindInfo* info = proxy.info();
  proxy.host = net::bare_host(parsed->hostname());
  proxy.address =
      (info != nullptr ? std::string(info->scheme) : parsed->scheme()) + "://" + parsed->hostname();
  if (info != nullptr) {
    proxy.port = parsed->port().value_or(info->default_port);
    proxy.address += ":" + std::to_string(proxy.port);
  } else if (parsed->port()) {
    proxy.address += ":" + std::to_string(*parsed->port());
  }
  // Either part sets both fields: "user@" gives an empty password, not an absent one.
  if (!parsed->username().empty() || !parsed->password().empty()) {
    proxy.username = util::to_utf8_lossy(url::percent_decode(parsed->username()));
    proxy.password = util::to_utf8_lossy(url::percent_decode(parsed->password()));
  }
  return proxy;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

namespace {

bool in_range(const net::IpAddress& address, const Exemptions::Range& range) {
  if (address.v6 != range.network.v6) return false;
  for (int bit = 0; bit < range.prefix; ++bit) {
    const auto byte = static_cast<std::size_t>(bit / 8);
    const int mask = 0x80 >> (bit % 8);
    if ((address.bytes[byte] & mask) != (range.network.bytes[byte] & mask)) return false;
  }
  return true;
}

// An address entry ("10.0.0.1", "10.0.0.0/8"), or nullopt when the entry is none.
std::optional<Exemptions::Range> address_entry(std::string_view entry) {
  const auto slash = entry.find('/');
  const auto address = net::ip_literal(entry.substr(0, slash));
  if (!address) return std::nullopt;
  const int bits = address->v6 ? 128 : 32;
  Exemptions::Range range{*address, bits, std::string(entry)};
  if (slash == std::string_view::npos) return range;
  const std::string_view prefix = entry.substr(slash + 1);
  if (prefix.empty()) return std::nullopt;
  int value = 0;
  for (const char c : prefix) {
    if (c < '0' || c > '9') return std::nullopt;
    // The cap also keeps `value` from overflowing, however many digits follow.
    value = std::min(value * 10 + (c - '0'), 1000);  // anything this large is out of range
  }
  if (value > bits) return std::nullopt;
  range.prefix = value;
  return range;
}

}  // namespace

Exemptions parse_no_proxy(std::string_view list) {
  Exemptions exemptions;
  for (;;) {
    const auto comma = list.find(',');
    const std::string_view entry = trim(list.substr(0, comma));
    if (const auto range = address_entry(entry)) {
      exemptions.ranges.push_back(*range);
    } else if (!entry.empty()) {
      std::string domain = util::ascii_lowercase(entry);
      // A lone "." is kept, as removing it would leave an empty name in the list.
      if (domain.size() > 1 && domain.front() == '.') domain.erase(0, 1);
      exemptions.domains.push_back(std::move(domain));
    }
    // Tested after the entry is stored, so the text behind the last comma counts too.
    if (comma == std::string_view::npos) return exemptions;
    list.remove_prefix(comma + 1);
  }
}

std::optional<std::string> Exemptions::matching_entry(const url::Url& target) const {
  const std::string host = net::bare_host(target.hostname());
  if (const auto address = net::ip_literal(host)) {
    for (const Range& range : ranges) {
      if (in_range(*address, range)) return range.entry;
    }
    // An IP host never reaches the names, so "*" does not exempt it.
    return std::nullopt;
  }
  for (const std::string& domain : domains) {
    if (domain == "*" || host == domain) return domain;
    // The suffix must start right after a dot. For "example.com", "api.example.com" has one at
    // index 3 and matches; "badexample.com" has 'd' at index 2 and does not. The size test comes
    // first because the subtractions rely on it.
    if (host.size() > domain.size() &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return domain;
    }
  }
  return std::nullopt;
}

ProxySettings ProxySettings::from_env(const util::EnvLookup& env) {
  ProxySettings settings;
  // Under CGI, HTTP_PROXY may come from a request header ("httpoxy"): no proxy at all.
  if (env("REQUEST_METHOD")) {
    settings.request_method_ = true;
    // The proxies stay empty here, which is why proxy_for needs no test of request_method_.
    return settings;
  }
  settings.all_ = proxy_of(read_var(env, "ALL_PROXY", "all_proxy"));
  settings.http_ = proxy_of(read_var(env, "HTTP_PROXY", "http_proxy"));
  settings.https_ = proxy_of(read_var(env, "HTTPS_PROXY", "https_proxy"));
  if (const auto list = read_var(env, "NO_PROXY", "no_proxy")) {
    settings.exemptions_ = parse_no_proxy(list->value);
  }
  return settings;
}

ProxyChoice ProxySettings::choose(const url::Url& target) const {
  if (request_method_)
    return {std::nullopt, "REQUEST_METHOD is set (as under CGI): no proxy at all"};
  const bool https = target.scheme() == "https";
  const std::optional<Proxy>& chosen = https ? https_ : http_;
  // ALL_PROXY steps in when the scheme's own variable is unset or could not be parsed.
  const std::optional<Proxy>& proxy = chosen ? chosen : all_;
  if (!proxy) {
    return {std::nullopt, https ? "no HTTPS_PROXY or ALL_PROXY (nor lower case) names a proxy"
                                : "no HTTP_PROXY or ALL_PROXY (nor lower case) names a proxy"};
  }
  if (const auto entry = exemptions_.matching_entry(target)) {
    return {std::nullopt, "exempt by the NO_PROXY entry '" + *entry + "'"};
  }
  return {proxy, "from " + std::string(proxy->variable)};
}

std::optional<Proxy> ProxySettings::proxy_for(const url::Url& target) const {
  // choose() without the words, on every request's path.
  const std::optional<Proxy>& chosen = target.scheme() == "https" ? https_ : http_;
  const std::optional<Proxy>& proxy = chosen ? chosen : all_;
  if (!proxy || exemptions_.matching_entry(target)) return std::nullopt;
  return proxy;
}

}  // namespace http
