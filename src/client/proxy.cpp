#include "client/proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "util/text.hpp"

namespace client {

namespace {

std::optional<std::string> read_var(const util::EnvLookup& env, std::string_view upper,
                                    std::string_view lower) {
  for (const std::string_view name : {upper, lower}) {
    auto value = env(name);
    if (value && util::is_valid_utf8(*value)) return value;
  }
  return std::nullopt;
}

struct Scheme {
  std::string_view name;
  ProxyKind kind;
  std::uint16_t default_port;
  std::string_view canonical;  // how the proxy's address names it
};
constexpr Scheme kSchemes[] = {
    {"http", ProxyKind::Http, 80, "http"},         {"https", ProxyKind::Https, 443, "https"},
    {"socks4", ProxyKind::Socks4, 1080, "socks4"}, {"socks4a", ProxyKind::Socks4a, 1080, "socks4a"},
    {"socks5", ProxyKind::Socks5, 1080, "socks5"}, {"socks5h", ProxyKind::Socks5h, 1080, "socks5h"},
    {"socks", ProxyKind::Socks5, 1080, "socks5"},
};

// A proxy value is a URL; one without a scheme is read as an http URL.
std::optional<Proxy> parse_proxy(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  auto parsed = url::Url::parse(*value);
  constexpr int kNoScheme = static_cast<int>(url::ParseError::MissingSchemeNonRelativeUrl);
  if ((!parsed && parsed.error().code == kNoScheme) || (parsed && !parsed->has_host())) {
    parsed = url::Url::parse("http://" + *value);
  }
  if (!parsed || !parsed->has_host() || parsed->hostname().empty()) return std::nullopt;
  Proxy proxy;
  proxy.kind = ProxyKind::Unsupported;
  std::string scheme_name = parsed->scheme();
  for (const Scheme& scheme : kSchemes) {
    if (parsed->scheme() != scheme.name) continue;
    proxy.kind = scheme.kind;
    proxy.port = parsed->port().value_or(scheme.default_port);
    scheme_name = scheme.canonical;
  }
  proxy.host = parsed->hostname();
  if (proxy.host.size() >= 2 && proxy.host.front() == '[') {
    proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
  }
  proxy.address = scheme_name + "://" + parsed->hostname();
  if (proxy.kind != ProxyKind::Unsupported) {
    proxy.address += ":" + std::to_string(proxy.port);
  } else if (parsed->port()) {
    proxy.address += ":" + std::to_string(*parsed->port());
  }
  if (!parsed->username().empty() || !parsed->password().empty()) {
    proxy.username = util::to_utf8_lossy(url::percent_decode(parsed->username()));
    proxy.password = util::to_utf8_lossy(url::percent_decode(parsed->password()));
  }
  return proxy;
}

bool parse_ip(std::string_view text, unsigned char out[16], int& family) {
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), out) == 1) {
    family = 4;
    return true;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), out) == 1) {
    family = 6;
    return true;
  }
  return false;
}

std::string_view trim(std::string_view text) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

bool in_range(const unsigned char* address, const unsigned char* network, int prefix) {
  for (int bit = 0; bit < prefix; ++bit) {
    const int byte = bit / 8;
    const int mask = 0x80 >> (bit % 8);
    if ((address[byte] & mask) != (network[byte] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxySettings ProxySettings::from_env(const util::EnvLookup& env) {
  ProxySettings settings;
  // Under CGI, HTTP_PROXY may come from a request header ("httpoxy"): no proxy at all.
  if (env("REQUEST_METHOD")) return settings;
  settings.all_ = parse_proxy(read_var(env, "ALL_PROXY", "all_proxy"));
  settings.http_ = parse_proxy(read_var(env, "HTTP_PROXY", "http_proxy"));
  settings.https_ = parse_proxy(read_var(env, "HTTPS_PROXY", "https_proxy"));
  const auto list = read_var(env, "NO_PROXY", "no_proxy");
  if (!list) return settings;
  std::string_view rest = *list;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    if (!entry.empty()) {
      Exemptions::Range range{};
      const auto slash = entry.find('/');
      if (parse_ip(entry.substr(0, slash), range.address, range.family)) {
        const int bits = range.family == 4 ? 32 : 128;
        range.prefix = bits;
        bool valid = true;
        if (slash != std::string_view::npos) {
          const std::string prefix(entry.substr(slash + 1));
          char* end = nullptr;
          const long value = std::strtol(prefix.c_str(), &end, 10);
          valid = !prefix.empty() && *end == '\0' && value >= 0 && value <= bits &&
                  prefix.find_first_not_of("0123456789") == std::string::npos;
          range.prefix = static_cast<int>(value);
        }
        if (valid) {
          settings.exemptions_.ranges.push_back(range);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
          continue;
        }
      }
      std::string domain(entry);
      for (char& c : domain) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      if (domain.size() > 1 && domain.front() == '.') domain.erase(0, 1);
      settings.exemptions_.domains.push_back(std::move(domain));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return settings;
}

bool ProxySettings::exempt(const url::Url& target) const {
  std::string host = target.hostname();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char address[16];
  int family = 0;
  if (parse_ip(host, address, family)) {
    for (const auto& range : exemptions_.ranges) {
      if (range.family == family && in_range(address, range.address, range.prefix)) return true;
    }
    return false;
  }
  for (const std::string& domain : exemptions_.domains) {
    if (domain == "*" || host == domain) return true;
    if (host.size() > domain.size() &&
        host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<Proxy> ProxySettings::proxy_for(const url::Url& target) const {
  const std::optional<Proxy>& chosen = target.scheme() == "https" ? https_ : http_;
  const std::optional<Proxy>& proxy = chosen ? chosen : all_;
  if (!proxy || exempt(target)) return std::nullopt;
  return proxy;
}

}  // namespace client
