// URLs by the WHATWG URL Standard: parsing, hosts, serialisation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace url {

enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6, Opaque, Empty };

enum class ParseError : std::uint8_t {
  MissingSchemeNonRelativeUrl,  // no scheme and no usable base
  InvalidHost,
  InvalidPort,
  HostMissing,
  InvalidCredentials,
};

// A URL parsed by the WHATWG URL Standard's basic URL parser, with its serialisations.
class Url {
 public:
  // Parses `input` (UTF-8; anything else is read lossily) against an optional base URL. A
  // failure's code is its ParseError, its message a short description ("invalid host").
  static util::Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The serialised URL.
  const std::string& href() const { return href_; }
  // Scheme without the colon, lower case.
  const std::string& scheme() const { return scheme_; }
  std::string protocol() const { return scheme_ + ":"; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_host() const { return host_.has_value(); }
  HostKind host_kind() const { return host_kind_; }
  // The serialised host: a domain, dotted IPv4, bracketed IPv6, or an opaque host.
  std::string hostname() const { return host_.value_or(""); }
  // hostname and, when the port is not the scheme's default, ":" and the port.
  std::string host() const;
  // The port when it is not the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port, or the scheme's default port; nullopt when neither exists.
  std::optional<std::uint16_t> port_or_default() const;
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  bool is_special() const;

  // The URL without user name and password (as tervalin-doctor shows it).
  std::string without_credentials() const;
  // The URL without user name, password and fragment (as sent in a referer header).
  std::string without_credentials_and_fragment() const;

 private:
  friend class Parser;
  void serialise();
  std::string path_text() const;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  HostKind host_kind_ = HostKind::Empty;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;                 // the path when it is opaque
  std::vector<std::string> segments_;  // the path otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// Percent-decodes bytes ("%41" to "A"); malformed sequences stay as they are.
std::string percent_decode(std::string_view text);

}  // namespace url
