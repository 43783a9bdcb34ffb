/*
 * Copies each event of the transport into the recorder's own storage and then calls changed(), so
 * that a progress display sees the state after the event. While redirects is empty, resolutions,
 * attempts, handshakes and the proxy's reply are kept; the first redirect ends that, while reply
 * heads, later redirects and a failure are still recorded.
 */
#include "doctor/recorder.hpp"

#include <ctime>

#include "url/url.hpp"

namespace doctor {

namespace {

// Whether a redirect from `from` to `to` leaves the key behind, as the transport decides it:
// the scheme, the host or the port changes.
bool drops_key(std::string_view from, std::string_view to) {
  const auto a = url::Url::parse(from);
  const auto b = url::Url::parse(to);
  // A URL that does not parse counts as a change of origin, so the key is reported as left behind.
  if (!a || !b) return true;
  return a->scheme() != b->scheme() || a->hostname() != b->hostname() ||
         a->port_or_default() != b->port_or_default();
}

}  // namespace

void Recorder::waiting(http::trace::Wait what, std::string_view whom, Duration at_most) {
  wait = Wait{what, std::string(whom), at_most};
  changed();
}

void Recorder::resolved(std::string_view host,
                        const util::Result<std::vector<http::net::IpAddress>>& addresses,
                        Duration took) {
  wait.reset();
  if (first_hop()) resolutions.push_back(Resolution{std::string(host), addresses, took});
  changed();
}

void Recorder::attempt(const http::net::IpAddress& address, std::uint16_t port,
                       http::trace::Attempt outcome, int error, Duration took) {
  // wait stays set here, unlike in the other reports of an outcome, since further addresses may
  // still be tried.
  if (first_hop()) attempts.push_back(Attempt{address, port, outcome, error, took});
  changed();
}

void Recorder::handshake(const http::trace::Handshake& shaken) {
  wait.reset();
  if (first_hop()) {
    handshakes.push_back(Handshake{
        shaken.peer, std::string(shaken.server_name),
        inspect_session(shaken.ssl, shaken.host, anchors, ::time(nullptr)), shaken.ok,
        std::string(shaken.received), shaken.error, shaken.took, shaken.certificate_requested});
  }
  changed();
}

void Recorder::proxy_reply(unsigned status, std::string_view text) {
  wait.reset();
  if (first_hop()) {
    proxy_status = status;
    proxy_head = std::string(text);
  }
  changed();
}

void Recorder::reply_head(unsigned status, Duration took, std::string_view text) {
  wait.reset();
  head_status = status;
  head_took = took;
  head = std::string(text);
  changed();
}

void Recorder::redirected(unsigned status, std::string_view target) {
  // The reference may point into redirects, so drops_key has to run before push_back can move the
  // elements; it does, while the argument is being built.
  const std::string& from = redirects.empty() ? first_url : redirects.back().target;
  redirects.push_back(Redirect{status, std::string(target), drops_key(from, target)});
  changed();
}

void Recorder::failed(std::string_view cause, int error, std::string_view received) {
  wait.reset();
  failure = Failure{std::string(cause), error, std::string(received)};
  changed();
}

}  // namespace doctor
