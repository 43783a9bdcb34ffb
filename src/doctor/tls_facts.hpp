// What a TLS session shows: protocol, cipher, group, the chain as the server sent it, the root
// it led to, or the verification's failure in words. The session is the one the transport made;
// it is read through the OpenSSL that the transport loaded, with the same flags, on first use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/trust_anchors.hpp"

namespace doctor {

struct CertificateFacts {
  std::string subject;  // RFC 2253, as OpenSSL prints it
  std::string issuer;
  std::int64_t not_before = 0;  // seconds since 1970
  std::int64_t not_after = 0;
  std::vector<std::string> names;  // subject alternative names: DNS names and IP addresses
  // Where its issuer's certificate can be fetched (Authority Information Access, caIssuers).
  std::string issuer_url;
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

// Reads the facts of `session` (an SSL*) after a handshake with `server_name` (the name or
// address that the certificate must hold), whose chain was
// verified against `anchors` (to name what Mozilla decided about the root it led to). `now`
// is this machine's clock (seconds since 1970), which the dates of a failure are told beside.
TlsFacts inspect_session(const void* session, std::string_view server_name,
                         std::span<const http::TrustAnchor> anchors, std::int64_t now);

// "2024-11-30 23:59:59 UTC".
std::string date_text(std::int64_t seconds);

// The verification's errors that the doctor gives advice of its own for.
enum class Refusal : std::uint8_t { Other, Untrusted, SelfSigned, Expired, NotYetValid, Name };
Refusal refusal_of(long verify_error);

}  // namespace doctor
