// What the transport reported of one request, in order, hop by hop (a redirect starts the
// next hop): the doctor's network steps are read from it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "doctor/tls_facts.hpp"
#include "http/net.hpp"
#include "http/trace.hpp"

namespace doctor {

class Recorder final : public http::trace::Observer {
 public:
  using Duration = http::trace::Duration;

  struct Resolution {
    std::string host;
    util::Result<std::vector<http::net::IpAddress>> addresses;
    Duration took;
  };
  struct Attempt {
    http::net::IpAddress address;
    std::uint16_t port;
    http::trace::Attempt outcome;
    int error;
    Duration took;
  };
  struct Handshake {
    http::trace::Peer peer;
    std::string server_name;
    TlsFacts facts;
    bool ok;
    std::string received;
    int error;
    Duration took;
    bool certificate_requested;
  };
  struct Redirect {
    unsigned status;
    std::string target;  // without credentials
    // The key did not go along: the target's scheme, host or port is not the previous URL's.
    bool dropped_key;
  };
  struct Failure {
    std::string cause;
    int error;
    std::string received;
  };
  struct Wait {
    http::trace::Wait what;
    std::string whom;
    Duration at_most;
  };

  // Only the first hop's way is examined step by step; later hops are the redirects.
  std::vector<Resolution> resolutions;
  std::vector<Attempt> attempts;
  std::vector<Handshake> handshakes;
  std::optional<unsigned> proxy_status;
  std::string proxy_head;               // the proxy's reply to CONNECT, as it came
  std::optional<unsigned> head_status;  // the last reply head's
  std::string head;                     // that head, as it came
  Duration head_took{};
  std::vector<Redirect> redirects;
  std::optional<Failure> failure;
  std::optional<Wait> wait;  // what the request waits for now

  // The roots the transport verifies against, to name what Mozilla decided about them.
  std::span<const http::TrustAnchor> anchors = http::public_trust_anchors();
  // Called after every report, for a display of the progress.
  std::function<void()> on_event;

  bool first_hop() const { return redirects.empty(); }

  // The URL the request went to first (what the first redirect is compared with).
  std::string first_url;

  void waiting(http::trace::Wait what, std::string_view whom, Duration at_most) override;
  void resolved(std::string_view host,
                const util::Result<std::vector<http::net::IpAddress>>& addresses,
                Duration took) override;
  void attempt(const http::net::IpAddress& address, std::uint16_t port,
               http::trace::Attempt outcome, int error, Duration took) override;
  void handshake(const http::trace::Handshake& shaken) override;
  void proxy_reply(unsigned status, std::string_view text) override;
  void reply_head(unsigned status, Duration took, std::string_view text) override;
  void redirected(unsigned status, std::string_view target) override;
  void failed(std::string_view cause, int error, std::string_view received) override;

 private:
  void changed() {
    if (on_event) on_event();
  }
};

}  // namespace doctor
