#include "doctor/recorder.hpp"

#include <ctime>

namespace doctor {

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
  if (first_hop()) attempts.push_back(Attempt{address, port, outcome, error, took});
  changed();
}

void Recorder::handshake(const http::trace::Handshake& shaken) {
  wait.reset();
  if (first_hop()) {
    handshakes.push_back(
        Handshake{shaken.peer, std::string(shaken.server_name),
                  inspect_session(shaken.ssl, shaken.host, anchors, ::time(nullptr)), shaken.ok,
                  std::string(shaken.received), shaken.error, shaken.took});
  }
  changed();
}

void Recorder::proxy_reply(unsigned status) {
  wait.reset();
  if (first_hop()) proxy_status = status;
  changed();
}

void Recorder::reply_head(unsigned status, Duration took) {
  wait.reset();
  head_status = status;
  head_took = took;
  changed();
}

void Recorder::redirected(unsigned status, std::string_view target) {
  redirects.push_back(Redirect{status, std::string(target)});
  changed();
}

void Recorder::failed(std::string_view cause, int error, std::string_view received) {
  wait.reset();
  failure = Failure{std::string(cause), error, std::string(received)};
  changed();
}

}  // namespace doctor
