// The SOCKS4, 4a, 5 and 5h handshakes over a connection to the proxy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/net.hpp"
#include "util/result.hpp"

namespace http::socks {

// SOCKS4 and SOCKS5 resolve the target's name here; SOCKS4a and SOCKS5h let the proxy do it.
enum class Version { V4, V4a, V5, V5h };

// Asks the SOCKS proxy at the other end of `proxy` for a connection to `host` (a name or an IP
// literal, without brackets) and `port`, with the user name (SOCKS4's user id) and password
// when given. On success the stream carries the tunnelled connection.
util::Result<void> connect(net::Stream& proxy, Version version, const std::string& host,
                           std::uint16_t port, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, net::Deadline deadline);

}  // namespace http::socks
