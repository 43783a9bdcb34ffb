// The file, in order: helpers (headers, hosts, texts); name resolution; the connection and a
// proxy's answer to CONNECT; a TLS handshake (what the peer sent, its alert, the chain's
// verification); the HTTP exchange (no reply; a reply by its status, headers and body).
#include "doctor/causes.hpp"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cli/grammar.hpp"
#include "doctor/secrets.hpp"
#include "service.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

// --- Helpers ----------------------------------------------------------------------------------

std::string host_of(std::string_view target) {
  const auto parsed = url::Url::parse(target);
  return parsed && parsed->has_host() ? parsed->host() : std::string(target);
}

std::string port_text(const Way& way) {
  return std::to_string(way.url.port_or_default().value_or(0));
}

std::string proxy_variable(const Way& way) {
  return way.proxy && !way.proxy->variable.empty() ? std::string(way.proxy->variable)
                                                   : std::string("the proxy variable");
}

// When Retry-After says to try again: "in 120 seconds", or "after" its date as it is.
std::string when_text(const std::string& retry_after) {
  if (!retry_after.empty() && retry_after.find_first_not_of("0123456789") == std::string::npos) {
    return "in " + retry_after + (retry_after == "1" ? " second" : " seconds");
  }
  return "after " + retry_after;
}

// The service's own words in an error document ("message", else "error"), cut to a bound.
std::string service_message(const json::Value& document) {
  for (const char* name : {"message", "error"}) {
    if (const json::Value* value = document.find(name); value != nullptr && value->is_string()) {
      return outside(value->as_string());
    }
  }
  return "";
}

std::string quoted(const std::string& message) {
  return message.empty() ? std::string() : " (\"" + message + "\")";
}

bool all_of_kind(const std::vector<AddressFacts>& addresses,
                 std::initializer_list<std::string_view> kinds) {
  return !addresses.empty() &&
         std::all_of(addresses.begin(), addresses.end(), [&kinds](const AddressFacts& a) {
           return std::find(kinds.begin(), kinds.end(), a.kind) != kinds.end();
         });
}

bool bytes_in(const http::net::IpAddress& a, std::initializer_list<unsigned> prefix,
              unsigned bits) {
  unsigned k = 0;
  for (const unsigned byte : prefix) {
    const unsigned take = std::min(8U, bits - k * 8);
    const unsigned mask = (0xFFU << (8 - take)) & 0xFFU;
    if ((a.bytes[k] & mask) != (byte & mask)) return false;
    if (++k * 8 >= bits) break;
  }
  return true;
}

}  // namespace

std::optional<std::string> header_of(std::string_view head, std::string_view name) {
  std::size_t at = head.find('\n');
  while (at != std::string_view::npos && at + 1 < head.size()) {
    const std::size_t start = at + 1;
    at = head.find('\n', start);
    std::string_view line =
        head.substr(start, at == std::string_view::npos ? head.size() - start : at - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !util::ascii_iequals(line.substr(0, colon), name)) {
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return outside(value);
  }
  return std::nullopt;
}

// --- Name resolution --------------------------------------------------------------------------

std::string_view address_kind(const http::net::IpAddress& a) {
  if (!a.v6) {
    if (bytes_in(a, {0, 0, 0, 0}, 32)) return "unspecified";
    if (bytes_in(a, {255, 255, 255, 255}, 32)) return "broadcast";
    if (bytes_in(a, {0}, 8)) return "this network";
    if (bytes_in(a, {127}, 8)) return "loopback";
    if (bytes_in(a, {10}, 8) || bytes_in(a, {172, 16}, 12) || bytes_in(a, {192, 168}, 16)) {
      return "private";
    }
    if (bytes_in(a, {100, 64}, 10)) return "shared";
    if (bytes_in(a, {169, 254}, 16)) return "link-local";
    if (bytes_in(a, {192, 0, 2}, 24) || bytes_in(a, {198, 51, 100}, 24) ||
        bytes_in(a, {203, 0, 113}, 24)) {
      return "documentation";
    }
    if (bytes_in(a, {198, 18}, 15)) return "benchmarking";
    if (bytes_in(a, {224}, 4)) return "multicast";
    if (bytes_in(a, {240}, 4)) return "reserved";
    return "public";
  }
  const http::net::IpAddress& b = a;
  const bool zero_prefix =
      std::all_of(b.bytes.begin(), b.bytes.begin() + 15, [](unsigned char c) { return c == 0; });
  if (zero_prefix && b.bytes[15] == 0) return "unspecified";
  if (zero_prefix && b.bytes[15] == 1) return "loopback";
  if (bytes_in(b, {0xFE, 0x80}, 10)) return "link-local";
  if (bytes_in(b, {0xFC}, 7)) return "private";
  if (bytes_in(b, {0x20, 0x01, 0x0D, 0xB8}, 32)) return "documentation";
  if (bytes_in(b, {0xFF}, 8)) return "multicast";
  return "public";
}

std::optional<Cause> resolution_cause(const ResolutionFacts& f) {
  const std::string where = f.in_hosts_file ? "a line of /etc/hosts" : "the resolver";
  if (!f.addresses) {
    if (f.error == ETIMEDOUT || f.error == EAI_AGAIN) {
      return Cause{"resolution.no_answer", Verdict::Problem,
                   f.host + ": no answer from the resolver in time",
                   "check the network and the resolver (/etc/resolv.conf), then try again"};
    }
#ifdef EAI_NODATA
    if (f.error == EAI_NODATA) {
      return Cause{"resolution.no_address", Verdict::Problem,
                   f.host + ": the name exists, but has no address",
                   "the name has no A or AAAA record: check the host in the " +
                       std::string(f.service ? "base URL" : "proxy URL") +
                       ", or ask the keeper of its DNS"};
    }
#endif
    if (f.error == EAI_NONAME || f.error == 0) {
      return Cause{"resolution.no_such_name", Verdict::Problem, f.host + ": no such name",
                   "check the host name in the " +
                       std::string(f.service ? "base URL" : "proxy URL") +
                       "; if it is right, check /etc/hosts and the resolver (/etc/resolv.conf)"};
    }
    return Cause{"resolution.failed", Verdict::Problem,
                 f.host + ": " + std::string(::gai_strerror(f.error)),
                 "check /etc/hosts and the resolver (/etc/resolv.conf)"};
  }
  const std::string first = f.addresses->empty() ? std::string() : f.addresses->front().text;
  if (all_of_kind(*f.addresses, {"unspecified"})) {
    return Cause{"resolution.blocked", Verdict::Problem,
                 f.host + " resolves to " + first +
                     ", the answer a DNS blocker gives for a name it blocks (from " + where + ")",
                 f.in_hosts_file
                     ? "remove the line for " + f.host + " from /etc/hosts"
                     : "have the blocker (an ad or malware filter, the network's DNS) let " +
                           f.host + " through, or use another resolver"};
  }
  if (f.default_host && all_of_kind(*f.addresses, {"loopback"})) {
    // A warning: whether something on this machine answers for it, and what, the steps
    // after tell.
    return Cause{"resolution.service_name_local", Verdict::Warning,
                 f.host + ", the service's own name, resolves to this machine (" + first +
                     ", from " + where + ")",
                 f.in_hosts_file ? "remove the line for " + f.host +
                                       " from /etc/hosts; for a local stand-in of the service, "
                                       "give its URL with --base-url instead"
                                 : "the resolver answers the service's name with this machine: "
                                   "check its overrides, or give a local service's URL with "
                                   "--base-url"};
  }
  if (all_of_kind(*f.addresses, {"documentation", "reserved", "broadcast", "multicast",
                                 "this network", "benchmarking"})) {
    return Cause{"resolution.special_address", Verdict::Problem,
                 f.host + " resolves to " + first + ", a " +
                     std::string(f.addresses->front().kind) +
                     " address that no server answers on (RFC 6890), from " + where,
                 f.in_hosts_file ? "correct the line for " + f.host + " in /etc/hosts"
                                 : "the name is not set up for use: check its DNS records"};
  }
  return std::nullopt;
}

// --- The connection ---------------------------------------------------------------------------

namespace {

// The reason phrase of a head's status line ("Unable to connect"), cut to a bound.
std::string reason_of(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const auto space = line.find(' ');
  const auto second = space == std::string_view::npos ? space : line.find(' ', space + 1);
  return second == std::string_view::npos ? std::string() : outside(line.substr(second + 1));
}

// A proxy's 407: credentials refused, or none given.
Cause proxy_login_cause(const std::string& head, const Way& way) {
  const std::string variable = proxy_variable(way);
  const auto asks = header_of(head, "Proxy-Authenticate");
  const std::vector<std::string> details =
      asks ? std::vector<std::string>{"the proxy asks: Proxy-Authenticate: " + *asks}
           : std::vector<std::string>{};
  if (way.proxy && way.proxy->username) {
    return Cause{
        "connection.proxy_refused_credentials", Verdict::Problem,
        "the proxy refused the credentials of user " + *way.proxy->username + " (status 407)",
        "check the user name and the password in " + variable +
            " (percent-encode @, : and / in them)",
        details};
  }
  return Cause{"connection.proxy_wants_credentials", Verdict::Problem,
               "the proxy wants credentials (status 407), and none are given",
               "give them in the proxy URL: " + variable +
                   "=http://USER:PASSWORD@HOST:PORT (percent-encode @, : and / in them)",
               details};
}

// An HTTP proxy's answer to CONNECT that is no 2xx.
Cause proxy_status_cause(unsigned status, const std::string& head, const Way& way) {
  if (status == 407) return proxy_login_cause(head, way);
  const std::string host = way.url.hostname();
  const std::string variable = proxy_variable(way);
  const std::string proxy = way.proxy ? way.proxy->address : std::string("the proxy");
  const std::string squid = header_of(head, "X-Squid-Error").value_or("");
  const std::string reason = reason_of(head);
  const std::string said = std::to_string(status) + (reason.empty() ? "" : " " + reason) +
                           (status == 502   ? ", RFC 9110 §15.6.3"
                            : status == 504 ? ", RFC 9110 §15.6.5"
                                            : "") +
                           (squid.empty() ? "" : "; " + squid);
  if (status == 504 || squid.starts_with("ERR_CONNECT_FAIL") ||
      squid.starts_with("ERR_READ_TIMEOUT") || squid.starts_with("ERR_CONNECT_TIMEOUT")) {
    return Cause{
        "connection.proxy_no_answer_from_host", Verdict::Problem,
        proxy + " got no connection to " + host + " port " + port_text(way) + " (" + said + ")",
        "the host is down, or does not let the proxy in on that port: check the base "
        "URL, then ask the service's or the proxy's keeper"};
  }
  // Any other failure of the proxy's own (5xx): it could not resolve or reach the host
  // (Squid's ERR_DNS_FAIL, ERR_CANNOT_FORWARD, ERR_READ_ERROR; tinyproxy's "Unable to connect").
  if (status / 100 == 5) {
    return Cause{"connection.proxy_cannot_reach", Verdict::Problem,
                 proxy + " could not " +
                     (squid.starts_with("ERR_DNS_FAIL") ? "resolve " : "resolve or reach ") + host +
                     " (" + said + ")",
                 "check the host in the base URL; if it is right, the proxy cannot resolve or "
                 "reach it: ask the proxy's keeper"};
  }
  if (status == 403) {
    return Cause{"connection.proxy_forbids", Verdict::Problem,
                 "the proxy refused the tunnel by its rules (403 Forbidden)",
                 "ask the proxy's keeper to let CONNECT through to " + host + " port " +
                     port_text(way) + " (many proxies allow it to port 443 alone)"};
  }
  if (status == 400 || status == 405 || status == 501) {
    const auto server = header_of(head, "Server");
    return Cause{"connection.proxy_no_connect", Verdict::Problem,
                 "the proxy does not take CONNECT (status " + std::to_string(status) + ")",
                 "check that " + variable +
                     " names a proxy and its port (a web server answers "
                     "so too); an https request needs a proxy that tunnels (CONNECT)",
                 server ? std::vector<std::string>{"it names itself: Server: " + *server}
                        : std::vector<std::string>{}};
  }
  return Cause{"connection.proxy_refused", Verdict::Problem,
               "the proxy refused the tunnel: status " + std::to_string(status) +
                   (squid.empty() ? "" : " (" + squid + ")"),
               "ask the proxy's keeper whether it lets CONNECT through to " + host};
}

bool every_attempt(const Recorder& r, bool (*test)(const Recorder::Attempt&)) {
  return !r.attempts.empty() && std::all_of(r.attempts.begin(), r.attempts.end(), test);
}

}  // namespace

namespace {

// A connection was made: a proxy that never answered CONNECT, or an address that failed
// before another answered.
std::optional<Cause> connected_cause(const Recorder& r, const Way& way) {
  // A proxy spoken to over TLS must have finished its handshake for CONNECT to be its part.
  const bool proxy_shaken =
      !way.proxy || !way.proxy->tls_to_proxy() ||
      std::any_of(r.handshakes.begin(), r.handshakes.end(),
                  [](const auto& h) { return h.peer == http::trace::Peer::Proxy && h.ok; });
  if (way.tunnel() && proxy_shaken && !r.proxy_status && r.failure) {
    const bool in_time = r.failure->error == ETIMEDOUT;
    return Cause{
        "connection.proxy_silent", Verdict::Problem,
        "the proxy " + way.proxy->address +
            " took the connection but did not answer "
            "CONNECT" +
            (in_time ? " within " + limit_text(way.limits.head) : " (" + r.failure->cause + ")"),
        "check that " + proxy_variable(way) +
            " names a proxy that speaks HTTP on that "
            "port (for a SOCKS proxy, give socks5h:// instead of http://)"};
  }
  const bool trouble = std::any_of(r.attempts.begin(), r.attempts.end(), [](const auto& a) {
    return a.outcome == http::trace::Attempt::Failed || a.outcome == http::trace::Attempt::NoAnswer;
  });
  if (!trouble) return std::nullopt;
  return Cause{"connection.some_addresses_fail", Verdict::Warning,
               "one address of the host does not answer; another did",
               "tervalin moves on to the next address after " +
                   limit_text(http::net::kAttemptDelay) +
                   ", but the host's DNS records or its route may be worth a look"};
}

// No connection was made: refused, unreachable, unanswered, or another error.
Cause unconnected_cause(const Recorder& r, const Way& way) {
  const std::string whom =
      way.proxy ? "the proxy " + way.proxy->address : std::string("the service");
  const std::string fix = way.proxy ? "check the proxy URL in " + proxy_variable(way) +
                                          ", and that the proxy runs there"
                                    : "check the port in the base URL (the service's own is "
                                      "443) and that the service runs there";
  const bool refused = every_attempt(r, [](const Recorder::Attempt& a) {
    return a.outcome == http::trace::Attempt::Failed && a.error == ECONNREFUSED;
  });
  const bool on_this_machine = std::all_of(r.attempts.begin(), r.attempts.end(), [](const auto& a) {
    return address_kind(a.address) == "loopback";
  });
  if (refused && way.default_host && !way.proxy && on_this_machine) {
    const std::string host = way.url.hostname();
    return Cause{"connection.service_name_local", Verdict::Problem,
                 host +
                     ", the service's own name, leads to this machine, where nothing listens "
                     "on port " +
                     port_text(way) + " (connection refused)",
                 "remove the line for " + host +
                     " from /etc/hosts (or the resolver's override for it); for a local "
                     "stand-in of the service, give its URL with --base-url instead"};
  }
  if (refused) {
    return Cause{"connection.refused", Verdict::Problem,
                 "nothing listens at " + whom +
                     "'s address and port, or a firewall rejects the connection (connection "
                     "refused)",
                 fix +
                     "; if it does, a firewall on the way rejects the connection: ask its "
                     "keeper"};
  }
  if (every_attempt(r, [](const Recorder::Attempt& a) {
        return a.outcome == http::trace::Attempt::Failed &&
               (a.error == ENETUNREACH || a.error == EHOSTUNREACH);
      })) {
    const bool v6 = std::all_of(r.attempts.begin(), r.attempts.end(),
                                [](const auto& a) { return a.address.v6; });
    return Cause{"connection.no_route", Verdict::Problem,
                 v6 ? "the host has only IPv6 addresses, and this machine has no route for IPv6"
                    : "no route to the host's addresses",
                 v6 ? "use a network with IPv6, or ask the host's keeper for an IPv4 address "
                      "(an A record) beside its IPv6 one"
                    : "check this machine's network (its default route) and any VPN"};
  }
  if (std::any_of(r.attempts.begin(), r.attempts.end(),
                  [](const auto& a) { return a.outcome == http::trace::Attempt::NoAnswer; })) {
    return Cause{
        "connection.no_answer", Verdict::Problem,
        "no answer from " + whom + " within " + limit_text(way.limits.head) +
            " (a firewall that drops packets, or a host that is down)",
        "check that " + whom + " runs at that address, and that no firewall drops the way there"};
  }
  return Cause{"connection.failed", Verdict::Problem,
               "no connection to " + whom + ": " + util::os_error_text(r.attempts.back().error),
               fix};
}

}  // namespace

std::optional<Cause> connection_cause(const Recorder& r, const Way& way) {
  if (r.proxy_status && *r.proxy_status / 100 != 2) {
    return proxy_status_cause(*r.proxy_status, r.proxy_head, way);
  }
  const bool connected = std::any_of(r.attempts.begin(), r.attempts.end(), [](const auto& a) {
    return a.outcome == http::trace::Attempt::Connected;
  });
  return connected ? connected_cause(r, way) : unconnected_cause(r, way);
}

// --- TLS --------------------------------------------------------------------------------------

namespace {

// The protocol whose server speaks first with these bytes, or "".
std::string_view greeting_protocol(std::string_view received) {
  return received.starts_with("SSH-")   ? "SSH"
         : received.starts_with("220")  ? "SMTP or FTP"
         : received.starts_with("+OK")  ? "POP3"
         : received.starts_with("* OK") ? "IMAP"
         : received.starts_with("RFB ") ? "VNC"
         // An HTTP/2 server's first frame is its SETTINGS (type 4 on stream 0, RFC 9113 §3.4).
         : received.size() >= 9 && received[0] == 0 && received[3] == 4 ? "HTTP/2 alone"
                                                                        : "";
}

std::string first_bytes(std::string_view bytes) {
  return "the first bytes it sent: \"" + outside(bytes) + "\"";
}

// RFC 8446 §6's alerts that tell a user something.
std::string_view alert_name(int alert) {
  switch (alert) {
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 70:
      return "protocol_version";
    case 71:
      return "insufficient_security";
    case 80:
      return "internal_error";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "";
  }
}

Cause client_certificate(int alert, std::string_view peer) {
  const std::string name(alert_name(alert));
  return Cause{
      "tls.client_certificate", Verdict::Problem,
      std::string(peer) +
          " asked for a client certificate (a TLS CertificateRequest) and ended the "
          "connection when none came" +
          (alert != 0 ? " (alert " + std::to_string(alert) + (name.empty() ? "" : " " + name) + ")"
                      : std::string()),
      "tervalin never presents a client certificate, so this endpoint cannot be used "
      "with it: use the service's own base URL (" +
          std::string(cli::kDefaultBaseUrl) + "), or one that asks for no client certificate"};
}

Cause alert_cause(int alert, const Recorder::Handshake& h, const Way& way) {
  const std::string peer = h.peer == http::trace::Peer::Proxy ? "the proxy" : "the server";
  const std::string number = std::to_string(alert) + " " + std::string(alert_name(alert));
  if (alert == 116 || ((alert == 40 || alert == 42) && h.certificate_requested)) {
    return client_certificate(alert, peer);
  }
  switch (alert) {
    case 40:
    case 71:
      return Cause{"tls.no_cipher", Verdict::Problem,
                   "no cipher in common (" + peer + "'s alert " + number + ")",
                   "the server must offer TLS 1.2 or 1.3 with an ECDHE key exchange and an AEAD "
                   "cipher, as every current server does"};
    case 70:
      return Cause{"tls.no_version", Verdict::Problem,
                   "no TLS version in common (" + peer + "'s alert " + number + ")",
                   "the server must speak TLS 1.2 or 1.3; older versions are not safe"};
    case 112:
      return Cause{
          "tls.unknown_name", Verdict::Problem,
          peer + " does not serve the name " + way.url.hostname() + " (alert " + number + ")",
          "check the host in the base URL: this server has no certificate for it"};
    case 120:
      return Cause{"tls.no_http11", Verdict::Problem,
                   peer + " speaks no HTTP/1.1 over TLS (alert " + number +
                       "): it wants another protocol, such as HTTP/2 alone",
                   "tervalin speaks HTTP/1.1: the server must allow it (ALPN http/1.1)"};
    case 80:
      return Cause{"tls.server_failed", Verdict::Problem,
                   peer + " failed in the handshake (alert " + number + ")",
                   "try again; if it lasts, tell the server's keeper"};
    default:
      return Cause{"tls.alert", Verdict::Problem,
                   peer + " ended the handshake with alert " + number,
                   "check that the server speaks TLS 1.2 or 1.3 with an ECDHE key exchange and "
                   "an AEAD cipher"};
  }
}

// The chain as sent ends at `top`, whose issuer is no compiled-in root: an intermediate left out,
// which a caIssuers URL (as public CAs put in what they issue) shows, or else a private CA.
Cause missing_issuer(const CertificateFacts& top) {
  const std::string whole_chain =
      "the server's keeper must configure the whole chain, the certificate followed by its "
      "intermediates (a fullchain.pem; RFC 8446 §4.4.2 has the server send them): browsers fetch "
      "or cache a missing one, tervalin does not";
  if (!top.issuer_url.empty()) {
    return Cause{"tls.chain_incomplete",
                 Verdict::Problem,
                 "the server sent its certificate without the intermediate certificate that "
                 "leads to a root: the chain stops at a certificate issued by " +
                     top.issuer + ", which is no root",
                 whole_chain,
                 {"the certificate says where its issuer's certificate is: " +
                  outside(top.issuer_url) + " (Authority Information Access)"}};
  }
  return Cause{"tls.chain_incomplete_or_private_ca", Verdict::Problem,
               "the chain the server sent stops at a certificate issued by " + top.issuer +
                   ", and no root compiled into tervalin is " + top.issuer,
               "either the server leaves out an intermediate certificate, and " + whole_chain +
                   "; or " + top.issuer +
                   " is a private CA, and the server needs a certificate from a public CA "
                   "(tervalin never trusts CAs installed on this machine)"};
}

// A chain that the verification refused, by the cause.
Cause certificate_cause(const Recorder::Handshake& h, const Way& way) {
  const TlsFacts& facts = h.facts;
  const std::string host = way.url.hostname();
  const std::string issuer = facts.chain.empty() ? "an unknown CA" : facts.chain.back().issuer;
  const auto make = [&facts](std::string_view id, std::string advice) {
    return Cause{id, Verdict::Problem, facts.failure, std::move(advice)};
  };
  if (facts.refused_by_rule) {
    return make("tls.root_rule",
                "the server needs a certificate from a CA that Mozilla trusts for it");
  }
  const bool top_issued_elsewhere =
      !facts.chain.empty() && facts.chain.back().subject != facts.chain.back().issuer;
  switch (refusal_of(facts.verify_error)) {
    case Refusal::Untrusted:
    case Refusal::SelfSigned:
      if (way.default_host && h.peer == http::trace::Peer::Service) {
        return make("tls.inspected",
                    "something on the way (a company proxy or security software that inspects "
                    "TLS) replaced the certificate of " +
                        host + " with one issued by " + issuer +
                        "; tervalin trusts only the public roots compiled into it, never CAs "
                        "installed on this machine: have " +
                        host + " exempted from the inspection");
      }
      if (refusal_of(facts.verify_error) == Refusal::SelfSigned) {
        return make("tls.self_signed",
                    "the server uses a certificate that no public CA issued; tervalin accepts "
                    "only chains to the public roots compiled into it, never CAs installed on "
                    "this machine");
      }
      if (top_issued_elsewhere) return missing_issuer(facts.chain.back());
      return make("tls.untrusted_root",
                  "the server needs a certificate from a public CA (this one was issued by " +
                      issuer + "); tervalin never trusts CAs installed on this machine");
    case Refusal::Name:
      return make("tls.name_mismatch",
                  "check the base URL's host (" + host + "): the certificate is for other names");
    case Refusal::Expired:
      return make("tls.expired",
                  "if this machine's clock is right, the certificate must be renewed by the "
                  "server's keeper; if it is wrong, set it (timedatectl)");
    case Refusal::NotYetValid:
      return make("tls.not_yet_valid",
                  "this machine's clock may be behind: set it (timedatectl); if it is right, the "
                  "server's keeper must fix the certificate's dates");
    case Refusal::Other:
      break;
  }
  return make("tls.certificate", "the server needs a certificate from a public CA for this name");
}

}  // namespace

Cause handshake_cause(const Recorder::Handshake& h, const Way& way) {
  if (!h.facts.failure.empty()) return certificate_cause(h, way);
  const std::string_view received = h.received;
  const bool alert = received.size() >= 7 && received[0] == '\x15' && received[1] == '\x03';
  if (received.starts_with("HTTP/")) {
    return Cause{"tls.plain_http",
                 Verdict::Problem,
                 "the server answered the TLS hello in plain HTTP",
                 "this port speaks plain HTTP: use http:// for it, or the port where the service "
                 "speaks TLS (usually 443)",
                 {first_bytes(received)}};
  }
  if (alert) return alert_cause(static_cast<unsigned char>(received[6]), h, way);
  if (h.certificate_requested) return client_certificate(0, "the server");
  if (received.empty() && h.error == ETIMEDOUT) {
    return Cause{"tls.silent", Verdict::Problem,
                 "no answer to the TLS hello within " + limit_text(way.limits.head),
                 "the server took the connection but said nothing: check that the port is one "
                 "that speaks TLS, and whether something on the way holds the connection"};
  }
  if (h.error == ECONNRESET || h.error == EPIPE) {
    return Cause{"tls.reset", Verdict::Problem,
                 "the server reset the connection during the TLS handshake",
                 "the server, or a firewall or filter on the way, broke the connection off: "
                 "check the port, and whether TLS to this host is blocked here"};
  }
  if (received.empty()) {
    return Cause{"tls.closed", Verdict::Problem,
                 "the server closed the connection without answering the TLS hello",
                 "check that the port is one that speaks TLS"};
  }
  if (received[0] != '\x16' && received[0] != '\x15') {
    const std::string_view protocol = greeting_protocol(received);
    return Cause{"tls.not_tls",
                 Verdict::Problem,
                 protocol.empty()
                     ? std::string("the server answered with something that is not TLS")
                     : "the server greets in " + std::string(protocol) + ", not TLS",
                 "check the port in the base URL: it must be a port that speaks TLS (the "
                 "service's own is 443)",
                 {first_bytes(received)}};
  }
  return Cause{"tls.broke_off", Verdict::Problem,
               "the handshake failed: the server broke off or sent what this TLS cannot take",
               "check that the server speaks TLS 1.2 or 1.3 with an ECDHE key exchange and an "
               "AEAD cipher"};
}

// --- HTTP -------------------------------------------------------------------------------------

namespace {

bool is_tls_record(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == '\x15' || bytes[0] == '\x16') && bytes[1] == '\x03';
}

bool through_http_proxy(const Way& way) {
  return way.proxy && !way.https() && way.proxy->speaks_http();
}

bool asked_for_client_certificate(const Recorder& r) {
  return std::any_of(r.handshakes.begin(), r.handshakes.end(),
                     [](const auto& h) { return h.certificate_requested; });
}

// "the peer's alert N" in the transport's cause, or 0.
int alert_in(std::string_view cause) {
  const auto at = cause.find("the peer's alert ");
  if (at == std::string_view::npos) return 0;
  return std::atoi(std::string(cause.substr(at + 17)).c_str());
}

// A request that a redirect or a TLS alert ended, if it was one of those.
std::optional<Cause> redirect_or_alert(const Recorder& r, const Recorder::Failure& failure) {
  const int alert = alert_in(failure.cause);
  if (alert == 116 || (alert != 0 && asked_for_client_certificate(r))) {
    return client_certificate(alert, "the server");
  }
  if (!r.redirects.empty() && failure.cause.find("redirect") == std::string::npos) {
    return Cause{
        "http.redirect_failed", Verdict::Problem,
        "the redirect to " + host_of(r.redirects.back().target) + " failed: " + failure.cause,
        "the base URL leads elsewhere; give the service's own URL as the base URL"};
  }
  if (failure.cause.find("more than 10 redirects") != std::string::npos) {
    return Cause{"http.redirect_loop", Verdict::Problem, failure.cause,
                 "the base URL leads into a loop of redirects: give the service's own URL"};
  }
  if (failure.cause.find("redirect") != std::string::npos) {
    return Cause{"http.redirect_scheme", Verdict::Problem, failure.cause,
                 "the base URL leads to a redirect that tervalin cannot follow: check it"};
  }
  if (alert != 0) {
    return Cause{"http.tls_alert", Verdict::Problem,
                 "the server ended the TLS session with alert " + std::to_string(alert) + " " +
                     std::string(alert_name(alert)) + " instead of replying",
                 "check that the base URL is the service's; if it is, tell its keeper"};
  }
  return std::nullopt;
}

// No final reply: why, told apart by the transport's cause and the bytes that came.
Cause no_reply(const Recorder& r, const Way& way) {
  const Recorder::Failure failure = r.failure.value_or(Recorder::Failure{"no reply", 0, ""});
  if (auto cause = redirect_or_alert(r, failure)) return std::move(*cause);
  const bool plain = !way.https();
  if (is_tls_record(failure.received)) {
    return Cause{"http.tls_answer", Verdict::Problem,
                 "the server answered in TLS, not in plain HTTP", "use https:// for this port"};
  }
  if (failure.error == ETIMEDOUT) {
    return Cause{"http.no_reply_in_time", Verdict::Problem,
                 "no reply within " + limit_text(way.limits.head) + " (tervalin's time limit)",
                 "the server took the request and said nothing: check that the port is the "
                 "service's, and whether a proxy or firewall on the way holds the request"};
  }
  if (failure.error == ECONNRESET || failure.error == EPIPE) {
    return Cause{"http.reset", Verdict::Problem,
                 "the server reset the connection instead of replying",
                 plain ? "if this port speaks TLS, use https://; otherwise the server or "
                         "something on the way broke the connection off"
                       : "the server or something on the way broke the connection off"};
  }
  if (failure.cause.find("ended before the head") != std::string::npos &&
      failure.received.empty()) {
    return Cause{"http.closed", Verdict::Problem,
                 "the server closed the connection without a reply",
                 plain ? "if this port speaks TLS, use https://; otherwise check the server"
                       : "check the server"};
  }
  if (failure.cause.starts_with("SOCKS: ")) {
    return Cause{"http.socks_refused", Verdict::Problem,
                 "the SOCKS proxy did not open the way: " + failure.cause.substr(7),
                 "check the proxy URL (its kind, and its user name and password), and ask the "
                 "proxy's keeper whether it lets this host through"};
  }
  if (!failure.received.empty() || failure.cause.starts_with("malformed")) {
    const std::string_view protocol = greeting_protocol(failure.received);
    Cause cause{"http.not_http", Verdict::Problem,
                protocol.empty()
                    ? "no reply that is HTTP/1.1: " + failure.cause
                    : "no reply that is HTTP/1.1: the server greets in " + std::string(protocol),
                "the base URL leads to a server that does not speak HTTP/1.1 on that port"};
    if (!failure.received.empty()) cause.details.push_back(first_bytes(failure.received));
    return cause;
  }
  return Cause{"http.no_reply", Verdict::Problem, "no reply: " + failure.cause,
               "check the steps above, and the server behind the base URL"};
}

// The base URL that a redirect's target stands for: the target without the account path.
std::string base_of(std::string_view target) {
  const auto parsed = url::Url::parse(target);
  if (!parsed) return std::string(target);
  std::string path = parsed->pathname();
  const std::string_view endpoint = service::kAccount.path;
  if (path.ends_with(endpoint)) path.resize(path.size() - endpoint.size());
  return parsed->scheme() + "://" + parsed->host() + path;
}

// A 401 to a request with the key.
Cause refused_key(const Recorder& r, const Way& way, const std::string& message) {
  const auto dropped = std::find_if(r.redirects.begin(), r.redirects.end(),
                                    [](const Recorder::Redirect& hop) { return hop.dropped_key; });
  if (dropped != r.redirects.end()) {
    return Cause{"http.key_dropped_by_redirect", Verdict::Problem,
                 "the base URL redirects to " + dropped->target +
                     ", which changes the scheme, the host or the port, so tervalin did not send "
                     "the key there; the service answered 401 to a request without it, and the "
                     "key itself was not refused",
                 "use the redirect's target as the base URL: --base-url " +
                     base_of(dropped->target) + " (or TERVALIN_BASE_URL)"};
  }
  if (way.stored_base_url && without_credentials(*way.stored_base_url) != way.base_url) {
    const std::string stored = without_credentials(*way.stored_base_url);
    return Cause{"http.key_of_another_service", Verdict::Problem,
                 "the service refused the key" + quoted(message) +
                     "; it was stored with the base URL " + stored + ", and this request went to " +
                     way.base_url,
                 "use the service that the key is for (--base-url " + stored +
                     "), or import the key of this one: tervalin auth import-key KEY"};
  }
  return Cause{"http.key_refused", Verdict::Problem,
               "the service does not take the stored key" + quoted(message) +
                   ": it is not one of this service's, or it was revoked",
               "import the key that this service gave you: tervalin auth import-key KEY (a "
               "`tervalin watch request` without a key starts a new account)"};
}

// A reply that is one JSON document.
std::optional<Cause> judge_json(const Recorder& r, const Way& way, unsigned status,
                                const json::Value& document) {
  const std::string message = service_message(document);
  if (status == 401 && way.with_key) return refused_key(r, way, message);
  if (status == 401) return std::nullopt;  // a tervalin service, as it answers without a key
  if (status / 100 == 2 && !way.with_key) {
    return Cause{"http.answer_without_key", Verdict::Warning,
                 "the server answered without a key, which the service never does",
                 "check that the base URL leads to the tervalin service"};
  }
  if (status == 403) {
    return Cause{"http.forbidden", Verdict::Problem,
                 "the service refused the request (403 Forbidden)" + quoted(message),
                 "the key is known but may not do this: check the account with the service"};
  }
  if (status == 404) {
    return Cause{"http.no_such_endpoint", Verdict::Problem,
                 "no such endpoint (404)" + quoted(message),
                 "check the base URL's path: the endpoints go below it"};
  }
  if (status / 100 != 2) {
    return Cause{"http.service_error", Verdict::Problem,
                 "the service answered " + std::to_string(status) + quoted(message),
                 "see the whole answer with tervalin account status; if it lasts, tell the "
                 "service's keeper"};
  }
  return std::nullopt;
}

// A reply that is no JSON document.
Cause judge_other(const Recorder& r, const Way& way, unsigned status, const std::string& error) {
  if (status == 401) {
    if (const auto asks = header_of(r.head, "WWW-Authenticate");
        asks && !util::ascii_iequals(asks->substr(0, 6), "bearer")) {
      return Cause{"http.password_asked", Verdict::Problem,
                   "the server asks for a password (WWW-Authenticate: " + *asks +
                       "): it is no tervalin service",
                   "check the base URL: it leads to a protected web server"};
    }
  }
  if (!r.redirects.empty()) {
    return Cause{"http.login_page", Verdict::Problem,
                 "the reply is no JSON (" + error + "), after a redirect to " +
                     host_of(r.redirects.back().target),
                 "this looks like a network's login page (a captive portal): log in with a "
                 "browser first; if there is none, check the base URL"};
  }
  if (status == 404) {
    return Cause{"http.no_such_page", Verdict::Problem,
                 "the server has no page at " + std::string(service::kAccount.path) +
                     " (404, no JSON): the base URL leads to another server, or its path is wrong",
                 "check the base URL and its path: the service's endpoints go right below it (as "
                 "in " +
                     std::string(cli::kDefaultBaseUrl) + ")"};
  }
  if (status == 403) {
    return Cause{"http.forbidden_by_server", Verdict::Problem,
                 "a server that is not the service forbids the request (403, no JSON)",
                 "a web server or a filter on the way blocks the request: check the base URL, "
                 "and ask the network's keeper whether the service is let through"};
  }
  (void)way;
  return Cause{"http.not_the_service", Verdict::Problem,
               "the reply is no JSON (" + error + "): the server is not the tervalin service",
               "the base URL (or its path) leads to another server than the tervalin service"};
}

}  // namespace

std::optional<Cause> session_cause(const Recorder& r, const Recorder::Handshake& h) {
  if (!h.ok || !h.certificate_requested || r.head_status || !r.failure) return std::nullopt;
  return client_certificate(alert_in(r.failure->cause),
                            h.peer == http::trace::Peer::Proxy ? "the proxy" : "the server");
}

namespace {

// A reply that is not the service's own: a proxy's, or a server's after it asked for a client
// certificate; nullopt when it may be the service's.
std::optional<Cause> answer_on_the_way(const Recorder& r, const Way& way, unsigned status,
                                       bool no_json) {
  if (status == 407 && through_http_proxy(way)) return proxy_status_cause(407, r.head, way);
  // A server that asked for a client certificate in the handshake and, none given, answers
  // with an error page of its own (nginx: 400 "No required SSL certificate was sent").
  if ((status == 400 || status == 403) && no_json && asked_for_client_certificate(r)) {
    Cause cause = client_certificate(0, "the server");
    cause.summary =
        "the server asked for a client certificate (a TLS CertificateRequest) and, "
        "when none came, answered " +
        std::to_string(status) + " with a page of its own";
    return cause;
  }
  // The proxy's own answer, not the service's: Squid says so in a header of its own; a 502 or
  // 504 that is no JSON is a gateway's.
  if (through_http_proxy(way) && (header_of(r.head, "X-Squid-Error").has_value() ||
                                  ((status == 502 || status == 504) && no_json))) {
    return proxy_status_cause(status, r.head, way);
  }
  return std::nullopt;
}

// 429 and the 5xx statuses, with Retry-After and the service's message.
std::optional<Cause> wait_or_failure(const Recorder& r, unsigned status,
                                     const std::string& message) {
  const std::string retry = header_of(r.head, "Retry-After").value_or("");
  if (status == 429) {
    return Cause{
        "http.rate_limited", Verdict::Problem,
        "the service limits requests (429 Too Many Requests, RFC 6585 §4)" + quoted(message),
        retry.empty() ? "wait a while, then try again"
                      : "wait, then try again " + when_text(retry) + " (Retry-After)"};
  }
  if (status == 503 && (!retry.empty() || !message.empty())) {
    return Cause{
        "http.unavailable", Verdict::Problem, "the service is unavailable (503)" + quoted(message),
        retry.empty() ? "try again later" : "try again " + when_text(retry) + " (Retry-After)"};
  }
  if (status == 502 || status == 504) {
    return Cause{"http.gateway_failed", Verdict::Problem,
                 "a gateway in front of the service failed (" + std::to_string(status) +
                     (status == 502 ? " Bad Gateway" : " Gateway Timeout") + ")" + quoted(message),
                 "try again later; if it lasts, tell the service's keeper"};
  }
  if (status / 100 == 5) {
    return Cause{"http.service_failing", Verdict::Problem,
                 "the service, or a gateway in front of it, is failing (" + std::to_string(status) +
                     ")" + quoted(message),
                 "try again later; if it lasts, tell the service's keeper"};
  }
  return std::nullopt;
}

// A head came and its body did not, whole.
Cause body_failure(const Recorder& r, const Way& way) {
  const std::string cause = r.failure ? r.failure->cause : std::string();
  if (cause.find("within the body") != std::string::npos ||
      cause.find("chunk") != std::string::npos) {
    return Cause{"http.body_cut_short", Verdict::Problem,
                 "the reply's body broke off before its end (" + cause + ")",
                 "the connection was cut in the middle of the reply: a proxy or filter on the "
                 "way, or the network; try again, and if it lasts, check what is between"};
  }
  return Cause{"http.body_incomplete", Verdict::Problem,
               "the reply's body did not come whole within " + limit_text(way.limits.body) +
                   (cause.empty() ? "" : " (" + cause + ")"),
               "try again; if it lasts, check the network and what is between"};
}

}  // namespace

std::optional<Cause> http_cause(const Recorder& r, const Way& way,
                                const std::optional<Exchange>& exchange,
                                const util::Result<json::Value>* document) {
  if (!exchange) return no_reply(r, way);
  const unsigned status = exchange->status;
  const std::string message =
      document != nullptr && *document ? service_message(**document) : std::string();
  if (auto cause = answer_on_the_way(r, way, status, document == nullptr || !*document)) {
    return cause;
  }
  if (auto cause = wait_or_failure(r, status, message)) return cause;
  if (document == nullptr) return body_failure(r, way);
  if (*document) return judge_json(r, way, status, **document);
  return judge_other(r, way, status, document->error().message);
}

}  // namespace doctor
