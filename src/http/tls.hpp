// TLS over any stream, by the transport's policy, verified against the compiled-in roots.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "http/net.hpp"
#include "http/trace.hpp"
#include "http/trust_anchors.hpp"
#include "util/result.hpp"

namespace http::tls {

// TLS over `below`, handshaken with `host` (a name or an IP literal, without brackets) by our
// own policy: TLS 1.2 or 1.3, ephemeral elliptic-curve key exchange (X25519, P-256, P-384)
// with AEAD ciphers only, ALPN "http/1.1", the host in SNI (names only), and a chain that
// must lead to one of `*anchors` (which outlives the stream) and name the host in its subject
// alternative names; a leaf that is itself a CA is refused. The stream owns its TLS objects
// and reads and writes through `below`, which must outlive it.
// An observer, when given, learns of the handshake (with `peer`) and may look at the session.
util::Result<std::unique_ptr<net::Stream>> connect(net::Stream& below, const std::string& host,
                                                   const std::span<const TrustAnchor>* anchors,
                                                   net::Deadline deadline,
                                                   trace::Observer* observer = nullptr,
                                                   trace::Peer peer = trace::Peer::Service);

}  // namespace http::tls
