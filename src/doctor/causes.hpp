// The one place where the network steps' facts become causes: for each step, the causes that
// its documented failures have (the resolver's answers, the special-purpose address registries
// of RFC 6890, the errno values of a connection, an HTTP proxy's statuses to CONNECT, TLS
// alerts (RFC 8446 §6) and OpenSSL's verification errors, HTTP statuses with their headers
// (RFC 9110, RFC 6585), the transport's own failures), tried from the most specific; the first
// that the facts show is the step's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/recorder.hpp"
#include "doctor/report.hpp"
#include "doctor/way.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace doctor {

// One address a name resolved to, and what RFC 6890's registries say it is: "public",
// "private", "loopback", "unspecified" (0.0.0.0, ::), "this network", "link-local", "shared"
// (100.64.0.0/10), "documentation", "benchmarking", "reserved", "broadcast" or "multicast".
struct AddressFacts {
  std::string text;
  std::string_view kind;
};

struct ResolutionFacts {
  std::string host;
  bool service = true;                                 // the service's host (not a proxy's)
  bool default_host = false;                           // the default service's name
  bool in_hosts_file = false;                          // /etc/hosts names it
  std::optional<std::vector<AddressFacts>> addresses;  // nullopt when it did not resolve
  int error = 0;                                       // the resolver's code, when not
};

std::string_view address_kind(const http::net::IpAddress& address);

std::optional<Cause> resolution_cause(const ResolutionFacts& facts);
std::optional<Cause> connection_cause(const Recorder& recorder, const Way& way);
// For one handshake that failed.
Cause handshake_cause(const Recorder::Handshake& handshake, const Way& way);
// For one handshake that succeeded: a server that asked for a client certificate and, when
// none came, ended the session before replying (TLS 1.3 tells so only after the handshake).
std::optional<Cause> session_cause(const Recorder& recorder, const Recorder::Handshake& handshake);
// The HTTP step's cause: `exchange` is nullopt when no final reply came, `document` the final
// reply's body read as JSON (nullptr when no body came).
std::optional<Cause> http_cause(const Recorder& recorder, const Way& way,
                                const std::optional<Exchange>& exchange,
                                const util::Result<json::Value>* document);

// The value of the first header `name` (case-insensitive) in a head as it came, if any.
std::optional<std::string> header_of(std::string_view head, std::string_view name);

}  // namespace doctor
