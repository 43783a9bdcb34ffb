/*
 * Opens a tunnel through a SOCKS proxy by writing each request as raw bytes and reading each reply
 * at its exact length. The public entry picks the SOCKS4 or SOCKS5 exchange by version; both
 * settle the target's address before the first byte is sent, so a failed lookup leaves the proxy
 * untouched. No state outlives a call, and one deadline covers the lookup and every read and
 * write. After a failure the stream may stand in mid-handshake.
 */
#include "http/socks.hpp"

#include <string_view>

namespace http::socks {

namespace {

util::Error refused(std::string_view what) {
  return util::Error{"SOCKS: " + std::string(what)};
}

// Exactly `size` bytes from the proxy.
util::Result<std::string> read_exact(net::Stream& stream, std::size_t size,
                                     net::Deadline deadline) {
  // Asks for no more than is still lacking, since bytes past a reply already belong to the
  // tunnelled connection.
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    auto n = stream.read_some(std::span<char>(bytes.data() + done, size - done), deadline);
    if (!n) return std::move(n).error();
    if (*n == 0) return refused("the proxy closed the connection");
    done += *n;
  }
  return bytes;
}

// Network byte order, high byte first: port 443 (0x01BB) becomes the bytes 1 and 187.
void put_port(std::string& out, std::uint16_t port) {
  out.push_back(static_cast<char>(port >> 8));
  out.push_back(static_cast<char>(port & 0xFF));
}

// The target's address when it is a literal, or when this side resolves names.
util::Result<std::optional<net::IpAddress>> address_for(const std::string& host, bool resolve_here,
                                                        net::Deadline deadline) {
  // An empty optional is not a failure: it tells the caller to send the name for the proxy to
  // resolve.
  if (!net::is_ip_literal(host) && !resolve_here) return std::optional<net::IpAddress>();
  auto found = net::resolve(host, deadline);
  if (!found) return std::move(found).error();
  return std::optional<net::IpAddress>(found->front());
}

util::Result<void> connect4(net::Stream& proxy, Version version, const std::string& host,
                            std::uint16_t port, const std::optional<std::string>& username,
                            net::Deadline deadline) {
  std::optional<net::IpAddress> address;
  // Only a SOCKS4a name skips this and leaves `address` empty. An IPv6 literal goes through it
  // even for SOCKS4a, and is refused for want of an IPv4 address.
  if (version == Version::V4 || net::is_ip_literal(host)) {
    auto found = net::resolve(host, deadline);
    if (!found) return std::move(found).error();
    for (const auto& candidate : *found) {
      if (!candidate.v6) {
        address = candidate;
        break;
      }
    }
    if (!address) return refused("SOCKS4 reaches IPv4 addresses only");
  }
  const std::string user = username.value_or("");
  // A zero byte ends the user id in the request, so one inside it would cut it short and shift
  // what follows.
  if (user.find('\0') != std::string::npos) return refused("user id");
  std::string request = {4, 1};
  put_port(request, port);
  // SOCKS4a: the address 0.0.0.1 says that the name follows the user id.
  const unsigned char a4[4] = {0, 0, 0, 1};
  request.append(reinterpret_cast<const char*>(address ? address->bytes.data() : a4), 4);
  request += user;
  request.push_back('\0');
  if (!address) {
    request += host;
    request.push_back('\0');
  }
  if (auto sent = proxy.write_all(request, deadline); !sent) return sent;
  // The reply is always eight bytes; the last six are read only to clear them from the stream.
  // Code 90 means granted.
  auto reply = read_exact(proxy, 8, deadline);
  if (!reply) return std::move(reply).error();
  if ((*reply)[0] != 0 || static_cast<unsigned char>((*reply)[1]) != 90) {
    return refused("request rejected");
  }
  return {};
}

// Method negotiation and, when asked for, user name and password (RFC 1929).
util::Result<void> greet5(net::Stream& proxy, const std::optional<std::string>& username,
                          const std::optional<std::string>& password, net::Deadline deadline) {
  const bool credentials = username.has_value();
  // Offers no authentication (0), and user name with password (2) only when there is a name. The
  // braces build the string from single bytes, so the zeros are kept.
  std::string greeting = credentials ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
  if (auto sent = proxy.write_all(greeting, deadline); !sent) return sent;
  auto chosen = read_exact(proxy, 2, deadline);
  if (!chosen) return std::move(chosen).error();
  if ((*chosen)[0] != 5) return refused("not a SOCKS5 proxy");
  // The proxy may choose no authentication even when credentials were offered; they are then
  // neither sent nor checked for length.
  if ((*chosen)[1] == 0) return {};
  if ((*chosen)[1] != 2 || !credentials) return refused("no acceptable authentication");
  const std::string pass = password.value_or("");
  // Each length travels in one byte, so 255 is the most it can state.
  if (username->size() > 255 || pass.size() > 255) return refused("credentials too long");
  std::string login = {1, static_cast<char>(username->size())};
  login += *username;
  login.push_back(static_cast<char>(pass.size()));
  login += pass;
  if (auto sent = proxy.write_all(login, deadline); !sent) return sent;
  auto status = read_exact(proxy, 2, deadline);
  if (!status) return std::move(status).error();
  if ((*status)[1] != 0) return refused("authentication failed");
  return {};
}

util::Result<void> connect5(net::Stream& proxy, Version version, const std::string& host,
                            std::uint16_t port, const std::optional<std::string>& username,
                            const std::optional<std::string>& password, net::Deadline deadline) {
  auto address = address_for(host, version == Version::V5, deadline);
  if (!address) return std::move(address).error();
  // Checked only when the name itself is sent, behind a one-byte length.
  if (!*address && host.size() > 255) return refused("host name too long");
  if (auto greeted = greet5(proxy, username, password, deadline); !greeted) return greeted;
  std::string request = {5, 1, 0};
  if (!*address) {
    request.push_back(3);
    request.push_back(static_cast<char>(host.size()));
    request += host;
  } else {
    const bool v6 = (*address)->v6;
    request.push_back(v6 ? 4 : 1);
    request.append(reinterpret_cast<const char*>((*address)->bytes.data()), v6 ? 16 : 4);
  }
  put_port(request, port);
  if (auto sent = proxy.write_all(request, deadline); !sent) return sent;
  auto head = read_exact(proxy, 4, deadline);
  if (!head) return std::move(head).error();
  if ((*head)[0] != 5 || (*head)[1] != 0) return refused("request rejected");
  // The proxy's bound address and port are unused but must be read to the end, or they would pass
  // for the target's first bytes.
  std::size_t rest = 0;
  switch ((*head)[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      auto length = read_exact(proxy, 1, deadline);
      if (!length) return std::move(length).error();
      // A name of 200 bytes leaves 202 to read, port included. Without the unsigned cast, a length
      // above 127 could turn negative where char is signed.
      rest = static_cast<unsigned char>((*length)[0]) + std::size_t{2};
      break;
    }
    default:
      return refused("bad address type");
  }
  auto bound = read_exact(proxy, rest, deadline);
  if (!bound) return std::move(bound).error();
  return {};
}

}  // namespace

util::Result<void> connect(net::Stream& proxy, Version version, const std::string& host,
                           std::uint16_t port, const std::optional<std::string>& username,
                           const std::optional<std::string>& password, net::Deadline deadline) {
  if (version == Version::V4 || version == Version::V4a) {
    return connect4(proxy, version, host, port, username, deadline);
  }
  return connect5(proxy, version, host, port, username, password, deadline);
}

}  // namespace http::socks
