// The public root certificates compiled into the program (the table is generated at build time
// from Mozilla's certdata.txt), with what Mozilla decides about them beyond the certificates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace http {

// A root certificate trusted for server authentication, in DER, with the OpenSSL hash of its
// subject name so that a lookup decodes only the roots a chain asks for, and the rules that
// Mozilla's root program attaches to it outside the certificate.
struct TrustAnchor {
  const unsigned char* der;
  std::size_t size;
  unsigned long subject_hash;
  std::string_view name;
  // A server certificate issued under this root after this moment (its notBefore is later) is
  // not trusted (certdata.txt's CKA_NSS_SERVER_DISTRUST_AFTER), in seconds since 1970; 0 for
  // none.
  std::int64_t server_distrust_after = 0;
  // Name constraints that bind the chains below this root beside any it carries itself, as
  // NSS imposes them in code: a DER NameConstraints, empty for none, and its permitted DNS
  // names as text (".gov.tr .k12.tr").
  std::span<const unsigned char> imposed_name_constraints = {};
  std::string_view permitted_names = {};

  // Whether a chain to this root is checked for more than OpenSSL checks by itself.
  bool has_rules() const { return server_distrust_after != 0 || !imposed_name_constraints.empty(); }
};

// The compiled-in public roots; the system's certificate store is never read.
std::span<const TrustAnchor> public_trust_anchors();

}  // namespace http
