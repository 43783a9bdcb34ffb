// What a TLS session shows: protocol, cipher, group, the chain as the server sent it, the root
// it led to, or the verification's failure in words. The doctor links OpenSSL itself; the
// session is the one the transport made (the same library, loaded once).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/trust_anchors.hpp"

namespace doctor {

struct CertificateFacts {
  std::string subject;
  std::string issuer;
  std::string not_before;
  std::string not_after;
  std::vector<std::string> names;  // subject alternative names: DNS names and IP addresses
};

struct TlsFacts {
  std::string version;  // "TLSv1.3"; empty when the handshake got no further than the hello
  std::string cipher;
  std::string group;
  std::vector<CertificateFacts> chain;  // as the server sent it, its own first
  std::string anchor;                   // the compiled-in root the chain led to
  // What Mozilla decided about that root beside its certificate (TrustAnchor's rules).
  std::string rules_root;  // its name, when it is one of the anchors
  std::int64_t distrust_after = 0;
  std::string permitted_names;
  bool refused_by_rule = false;  // the failure is one of those rules
  long verify_error = 0;         // X509_V_OK, or why the chain was refused
  std::string failure;           // the verification's failure in words, or empty
};

// Reads the facts of `session` (an SSL*) after a handshake with `server_name`, whose chain was
// verified against `anchors` (to name what Mozilla decided about the root it led to).
TlsFacts inspect_session(const void* session, std::string_view server_name,
                         std::span<const http::TrustAnchor> anchors);

}  // namespace doctor
