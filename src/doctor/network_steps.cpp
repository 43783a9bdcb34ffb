#include "doctor/network_steps.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>

#include "util/text.hpp"

namespace doctor {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

microseconds micros(Recorder::Duration took) {
  return duration_cast<microseconds>(took);
}

double ms_of(Recorder::Duration took) {
  return static_cast<double>(micros(took).count()) / 1000.0;
}

std::string address_text(const http::net::IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

// Why a name did not resolve, in words.
std::string resolution_failure(const util::Error& error) {
  if (error.code == ETIMEDOUT) return "no answer from the resolver within the time limit";
  if (error.code == EAI_NONAME || error.code == EAI_NODATA || error.code == 0) {
    return "no such name";
  }
  return ::gai_strerror(error.code);
}

std::string_view outcome_word(http::trace::Attempt outcome) {
  switch (outcome) {
    case http::trace::Attempt::Connected:
      return "connected";
    case http::trace::Attempt::NoAnswer:
      return "no_answer";
    case http::trace::Attempt::Abandoned:
      return "abandoned";
    case http::trace::Attempt::Failed:
      return "failed";
  }
  return "";
}

std::string attempt_words(const Recorder::Attempt& attempt, const Way& way) {
  switch (attempt.outcome) {
    case http::trace::Attempt::Connected:
      return "connected";
    case http::trace::Attempt::NoAnswer:
      return "no answer within " + limit_text(way.limits.head) +
             " (a firewall, or a route that drops packets)";
    case http::trace::Attempt::Abandoned:
      return "not needed: another address connected first";
    case http::trace::Attempt::Failed:
      if (attempt.error == ECONNREFUSED) return "refused: nothing listens on that port";
      if (attempt.error == ENETUNREACH || attempt.error == EHOSTUNREACH) {
        return "unreachable: no route";
      }
      return util::os_error_text(attempt.error);
  }
  return "";
}

std::string with_brackets(const http::net::IpAddress& address) {
  const std::string text = address_text(address);
  return address.v6 ? "[" + text + "]" : text;
}

// A refused tunnel: what the proxy's status says and what to do.
void proxy_refusal(Step& step, unsigned status, const Way& way) {
  step.verdict = Verdict::Problem;
  const std::string variable = way.proxy && !way.proxy->variable.empty()
                                   ? std::string(way.proxy->variable)
                                   : "the proxy variable";
  if (status != 407) {
    step.summary = "the proxy refused the tunnel: status " + std::to_string(status);
    step.advice = "ask the proxy's keeper whether it lets CONNECT through to this host";
    return;
  }
  if (way.proxy && way.proxy->username) {
    step.summary =
        "the proxy refused the credentials of user " + *way.proxy->username + " (status 407)";
    step.advice = "check the user name and the password in " + variable +
                  " (percent-encode @, : and / in them)";
  } else {
    step.summary = "the proxy wants credentials (status 407), and none are given";
    step.advice = "give them in the proxy URL: " + variable +
                  "=http://USER:PASSWORD@HOST:PORT (percent-encode @, : and / in them)";
  }
}

}  // namespace

bool Way::tunnel() const {
  return https() && proxy && proxy->speaks_http();
}

std::size_t Way::handshakes() const {
  return std::size_t{proxy && proxy->tls_to_proxy() ? 1U : 0U} + (https() ? 1U : 0U);
}

std::string limit_text(milliseconds limit, bool whole) {
  if (whole) return std::to_string((limit.count() + 999) / 1000) + " s";
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

Step resolution_step(const Recorder& recorder) {
  Step step{.name = "name resolution"};
  if (recorder.resolutions.empty()) {
    step.verdict = Verdict::Skipped;
    step.summary = "not reached";
    return step;
  }
  const Recorder::Resolution& resolved = recorder.resolutions.front();
  step.took = micros(resolved.took);
  step.facts.set("host", util::to_utf8_lossy(resolved.host));
  if (!resolved.addresses) {
    step.verdict = Verdict::Problem;
    step.summary = resolved.host + ": " + resolution_failure(resolved.addresses.error());
    step.advice = "check the host name, /etc/hosts and the resolver (/etc/resolv.conf)";
    step.facts.set("error", resolution_failure(resolved.addresses.error()));
    return step;
  }
  json::Value addresses = json::Value::array();
  std::string line = resolved.host + ": ";
  if (http::net::is_ip_literal(resolved.host)) {
    line += "an IP address, nothing to resolve";
  }
  for (const auto& address : *resolved.addresses) {
    if (!http::net::is_ip_literal(resolved.host)) {
      line += (&address == &resolved.addresses->front() ? "" : ", ") + address_text(address);
    }
    addresses.push_back(json::Value(address_text(address)));
  }
  step.summary = line;
  step.facts.set("addresses", std::move(addresses));
  return step;
}

Step connection_step(const Recorder& recorder, const Way& way) {
  Step step{.name = "connection"};
  step.facts.set("proxy", way.proxy ? json::Value(way.proxy->address) : json::Value());
  if (way.proxy) step.details.push_back("to the proxy " + way.proxy->address);
  if (recorder.attempts.empty()) {
    const bool unresolved = recorder.resolutions.empty() || !recorder.resolutions.front().addresses;
    step.verdict = unresolved ? Verdict::Skipped : Verdict::Problem;
    step.summary = unresolved ? "not reached" : "no attempt could start";
    return step;
  }
  bool connected = false;
  bool trouble = false;
  json::Value attempts = json::Value::array();
  for (const auto& attempt : recorder.attempts) {
    const std::string line = with_brackets(attempt.address) + " port " +
                             std::to_string(attempt.port) + ": " + attempt_words(attempt, way);
    step.details.push_back(line + " (" + std::to_string(micros(attempt.took).count() / 1000) +
                           " ms)");
    json::Value fact = json::Value::object(6);
    fact.set("address", address_text(attempt.address));
    fact.set("error",
             attempt.error != 0 ? json::Value(util::os_error_text(attempt.error)) : json::Value());
    fact.set("outcome", outcome_word(attempt.outcome));
    fact.set("port", std::uint64_t{attempt.port});
    fact.set("took_ms", ms_of(attempt.took));
    attempts.push_back(std::move(fact));
    if (attempt.outcome == http::trace::Attempt::Connected) {
      connected = true;
      if (step.summary.empty()) step.summary = line;
      step.took = micros(attempt.took);
    } else if (attempt.outcome != http::trace::Attempt::Abandoned) {
      trouble = true;
      if (!connected && step.summary.empty()) step.summary = line;
    }
  }
  step.facts.set("attempts", std::move(attempts));
  step.facts.set("proxy_status", recorder.proxy_status
                                     ? json::Value(std::uint64_t{*recorder.proxy_status})
                                     : json::Value());
  if (recorder.attempts.size() == 1) step.details.pop_back();
  if (!connected) {
    step.verdict = Verdict::Problem;
    step.advice =
        "check that the service (or the proxy) runs at that address and port, and "
        "that no firewall drops the way there";
  } else if (trouble) {
    step.verdict = Verdict::Warning;
    step.advice = "one address of the host does not answer: tervalin moves on to the next after " +
                  limit_text(http::net::kAttemptDelay) +
                  ", but its DNS records or its route may be worth a look";
  }
  if (recorder.proxy_status && *recorder.proxy_status / 100 != 2) {
    proxy_refusal(step, *recorder.proxy_status, way);
  }
  return step;
}

std::string waiting_text(const Recorder& recorder, const Way& way) {
  if (!recorder.wait) return "";
  const Recorder::Wait& wait = *recorder.wait;
  const std::string at_most =
      " (at most " + limit_text(duration_cast<milliseconds>(wait.at_most), true) + ")";
  switch (wait.what) {
    case http::trace::Wait::Resolve:
      return "looking up " + wait.whom + at_most;
    case http::trace::Wait::Connect: {
      const std::uint16_t port = way.proxy ? way.proxy->port : *way.url.port_or_default();
      return "connecting to " + wait.whom + " port " + std::to_string(port) + at_most;
    }
    case http::trace::Wait::Handshake:
      return "TLS handshake with " + wait.whom + at_most;
    case http::trace::Wait::ProxyReply:
      return "waiting for the proxy " + wait.whom + " to open the tunnel" + at_most;
    case http::trace::Wait::Reply:
      return "waiting for the reply of " + wait.whom + at_most;
  }
  return "";
}

}  // namespace doctor
