// The public root certificates compiled into the program (the table is generated at build time).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace http {

// A root certificate trusted for server authentication, in DER, with the OpenSSL hash of its
// subject name so that a lookup decodes only the roots a chain asks for.
struct TrustAnchor {
  const unsigned char* der;
  std::size_t size;
  unsigned long subject_hash;
  std::string_view name;
};

// The compiled-in public roots; the system's certificate store is never read.
std::span<const TrustAnchor> public_trust_anchors();

}  // namespace http
