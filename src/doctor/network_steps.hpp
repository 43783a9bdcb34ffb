// The doctor's steps on the network, read from what the transport reported (a Recorder):
// name resolution, connection, TLS and the one GET of the account endpoint.
#pragma once

#include <optional>
#include <string>

#include "doctor/recorder.hpp"
#include "doctor/report.hpp"
#include "doctor/way.hpp"

namespace doctor {

Step resolution_step(const Recorder& recorder, const Way& way);
Step connection_step(const Recorder& recorder, const Way& way);
Step tls_step(const Recorder& recorder, const Way& way);
// `exchange` is nullopt when no final reply came.
Step http_step(const Recorder& recorder, const Way& way, const std::optional<Exchange>& exchange);

// What the request waits for now, in words ("connecting to 127.0.0.1 port 9 (at most 30 s)"),
// or "" when nothing.
std::string waiting_text(const Recorder& recorder, const Way& way);

}  // namespace doctor
