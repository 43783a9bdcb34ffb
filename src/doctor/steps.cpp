#include "doctor/steps.hpp"

namespace doctor {

namespace {

constexpr unsigned kNetwork = bit(StepId::BaseUrl) | bit(StepId::Proxy);

constexpr StepInfo kSteps[] = {
    {StepId::Configuration, "configuration", 0,
     "Where the configuration file is and why, its owner and mode, whether it reads as tervalin "
     "reads it (what stops a read: a byte-order mark, a mode that lets no one read it, a file "
     "where a directory of its path should be, a directory, a link another user planted), and "
     "whether the stored key could be sent.",
     "source, path, exists, kind, owner, owner_uid, owned_by_you, mode, error, key_stored, "
     "base_url_stored (without credentials), byte_order_mark, planted_link, cause."},
    {StepId::BaseUrl, "base URL", 0,
     "The base URL and why, what is wrong with one that does not parse or is not http or https, "
     "and the URL of each endpoint it makes.",
     "source, url (without credentials), parse_error, has_credentials, endpoints [{method, "
     "url}], cause."},
    {StepId::Proxy, "proxy", bit(StepId::BaseUrl),
     "Whether each endpoint goes direct or through a proxy, and which variable says so; "
     "variables that tervalin cannot use, and lower-case ones that differ from their upper-case "
     "twin (which tervalin uses; curl uses the lower-case one).",
     "proxy (without credentials, or null), variable, user, reason, ignored_variables, "
     "shadowed_variables, cause."},
    {StepId::Resolution, "name resolution", kNetwork,
     "The addresses of the host, or of the proxy's host, and what they are: an address that a "
     "DNS blocker answers (0.0.0.0), this machine for the service's own name (a hosts entry), "
     "another special-purpose address (RFC 6890); or the resolver's answer: no such name, no "
     "address, no answer in time.",
     "host, addresses [{address, kind}], in_hosts_file, error, cause."},
    {StepId::Connection, "connection", kNetwork | bit(StepId::Resolution),
     "Each connection attempt and how it ended (refused, no answer, unreachable: no route for "
     "its address family), and a proxy's answer to CONNECT (407: its credentials, by user name; "
     "403: its policy; 504 and Squid's ERR_CONNECT_FAIL: no connection to the host; other 5xx, "
     "Squid's and tinyproxy's pages among them: it could not resolve or reach the host; 400, "
     "405 or 501: no proxy that tunnels), or none at all.",
     "proxy, attempts [{address, port, outcome (connected, failed, no_answer, abandoned), error, "
     "took_ms}], proxy_status, cause."},
    {StepId::Tls, "TLS", kNetwork | bit(StepId::Resolution) | bit(StepId::Connection),
     "Each handshake (an https proxy's, then the service's): version, cipher, group, the chain "
     "as the server sent it with its names and dates, the compiled-in root it led to, whether "
     "the server asked for a client certificate; or why it failed: no answer to the hello, a "
     "plain-HTTP answer, the server's alert, a reset, or the certificate (a chain sent without "
     "its intermediate, an inspecting proxy's CA, a name mismatch, dates beside this machine's "
     "clock, self-signed, Mozilla's rules of the root).",
     "handshakes [{peer (service or proxy), server_name, ok, version, cipher, group, "
     "certificates [{subject, issuer, not_before, not_after, names}], root, verify_error, "
     "alert, client_certificate_requested, cause}]; dates in UTC as 2027-01-04T12:00:00Z."},
    {StepId::Http, "HTTP", kNetwork | bit(StepId::Resolution) | bit(StepId::Connection),
     "One GET of the account endpoint, with the stored key, or without any when none is stored "
     "(a tervalin service then answers 401 with JSON). Each redirect's status, target and what "
     "it dropped (the key goes only while scheme, host and port stay); then the reply: a "
     "proxy's 407, a failing service or gateway (5xx), the service's message, a wait that "
     "Retry-After asks for (429, 503), a server that asks for a password or, after asking for a "
     "client certificate, answers with its own page, a page that is not the service's JSON "
     "(after a redirect: a network's login page; 404: a wrong path), a body cut short, a "
     "refused key with the base URL it was stored with; or why no reply came (a server that "
     "greets in SSH or HTTP/2, a reset, silence).",
     "method, url, with_key, through_proxy, redirects [{status, to (without credentials), "
     "dropped_key}], status, content_type, retry_after, www_authenticate, bytes, json, "
     "service_message, cause."},
};

constexpr bool in_order() {
  for (std::size_t k = 0; k < std::size(kSteps); ++k) {
    if (static_cast<std::size_t>(kSteps[k].id) != k) return false;
  }
  return std::size(kSteps) == static_cast<std::size_t>(StepId::Http) + 1;
}
static_assert(in_order(), "every StepId needs its row in kSteps, in order");

}  // namespace

std::span<const StepInfo> step_table() {
  return kSteps;
}

const StepInfo& step_info(StepId id) {
  return kSteps[static_cast<std::size_t>(id)];
}

}  // namespace doctor
