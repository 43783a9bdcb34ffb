/*
 * Turns the records of one request into the name resolution and connection steps, and into the
 * line that says what is being waited for. Each step takes facts and text lines from the Recorder,
 * then asks resolution_cause or connection_cause for a judgement; when one comes back, apply
 * replaces verdict, summary and advice. A summary line already written is therefore copied to the
 * details first. The Recorder itself is read and left unchanged.
 */
#include "doctor/network_steps.hpp"

#include "doctor/causes.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "util/text.hpp"

namespace doctor {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;
using std::chrono::milliseconds;

microseconds micros(Recorder::Duration took) {
  return duration_cast<microseconds>(took);
}

// Keeps the fraction for the JSON facts: 1999 microseconds become 1.999, where the text line of an
// attempt shows 1 ms.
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
  // The code may be an errno value or an EAI_ code, so ETIMEDOUT is tested before the rest goes to
  // gai_strerror, which knows the EAI_ codes alone.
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

// An IPv6 address has colons of its own, so brackets set it apart in a line such as "[::1] port
// 443: connected"; the typed fact keeps the bare address.
std::string with_brackets(const http::net::IpAddress& address) {
  const std::string text = address_text(address);
  return address.v6 ? "[" + text + "]" : text;
}

}  // namespace

namespace {

// Whether /etc/hosts names `host` (a line's names, compared without regard to case).
bool in_hosts_file(const std::string& host) {
  std::ifstream hosts("/etc/hosts");
  for (std::string line; std::getline(hosts, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string word;
    if (!(words >> word)) continue;  // the address
    while (words >> word) {
      if (util::ascii_iequals(word, host)) return true;
    }
  }
  return false;
}

}  // namespace

Step resolution_step(const Recorder& recorder, const Way& way) {
  Step step = step_of(StepId::Resolution);
  if (recorder.resolutions.empty()) return not_reached(StepId::Resolution);
  const Recorder::Resolution& resolved = recorder.resolutions.front();
  step.took = micros(resolved.took);
  ResolutionFacts facts;
  facts.host = resolved.host;
  // True when the name looked up is the host of the request's URL; when another name was resolved,
  // such as a proxy's, this is false and so is default_host.
  facts.service = http::net::bare_host(way.url.hostname()) == resolved.host;
  facts.default_host = facts.service && way.default_host;
  facts.in_hosts_file = !http::net::is_ip_literal(resolved.host) && in_hosts_file(resolved.host);
  step.facts.set("host", util::to_utf8_lossy(resolved.host));
  step.facts.set("in_hosts_file", facts.in_hosts_file);
  if (!resolved.addresses) {
    facts.error = resolved.addresses.error().code;
    step.facts.set("error", resolution_failure(resolved.addresses.error()));
    if (auto cause = resolution_cause(facts)) apply(step, std::move(*cause));
    return step;
  }
  json::Value addresses = json::Value::array();
  std::string line = resolved.host + ": ";
  if (http::net::is_ip_literal(resolved.host)) line += "an IP address, nothing to resolve";
  // From here on addresses holds a list, perhaps an empty one; on the failure path above it stays
  // nullopt, so resolution_cause can tell the two apart.
  facts.addresses.emplace();
  for (const auto& address : *resolved.addresses) {
    const AddressFacts fact{address_text(address), address_kind(address)};
    if (!http::net::is_ip_literal(resolved.host)) {
      line += (&address == &resolved.addresses->front() ? "" : ", ") + fact.text;
    }
    json::Value entry = json::Value::object(2);
    entry.set("address", fact.text);
    entry.set("kind", fact.kind);
    addresses.push_back(std::move(entry));
    facts.addresses->push_back(fact);
  }
  step.summary = line;
  step.facts.set("addresses", std::move(addresses));
  if (auto cause = resolution_cause(facts)) {
    // apply overwrites the summary, so the address line goes to the details first and stays
    // readable.
    step.details.push_back(line);
    apply(step, std::move(*cause));
  }
  return step;
}

Step connection_step(const Recorder& recorder, const Way& way) {
  Step step = step_of(StepId::Connection);
  step.facts.set("proxy", way.proxy ? json::Value(way.proxy->address) : json::Value());
  if (way.proxy) step.details.push_back("to the proxy " + way.proxy->address);
  if (recorder.attempts.empty()) {
    // An empty list has two readings: the lookup failed or did not take place, so this step was
    // not reached; or it succeeded and still nothing was tried, which is a problem of its own. The
    // empty() test stands first because front() needs an element.
    const bool unresolved = recorder.resolutions.empty() || !recorder.resolutions.front().addresses;
    if (unresolved) return not_reached(StepId::Connection);
    apply(step, Cause{"connection.no_attempt", Verdict::Problem, "no attempt could start",
                      "check this machine's network: no socket could be made"});
    return step;
  }
  bool connected = false;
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
      // Without a connected attempt took stays unset: the text then shows no time for the step and
      // the JSON has null.
      step.took = micros(attempt.took);
    } else if (attempt.outcome != http::trace::Attempt::Abandoned) {
      if (!connected && step.summary.empty()) step.summary = line;
    }
  }
  step.facts.set("attempts", std::move(attempts));
  step.facts.set("proxy_status", recorder.proxy_status
                                     ? json::Value(std::uint64_t{*recorder.proxy_status})
                                     : json::Value());
  // The loop added one detail per attempt, so the last one is an attempt's and not the proxy line.
  // A lone attempt that connected or failed has its line in the summary already.
  if (recorder.attempts.size() == 1) step.details.pop_back();
  if (auto cause = connection_cause(recorder, way)) {
    // Goes in front because apply replaces the summary and appends the cause's own details after
    // those already here.
    step.details.insert(step.details.begin(), step.summary);
    apply(step, std::move(*cause));
  }
  return step;
}

std::string waiting_text(const Recorder& recorder, const Way& way) {
  // An empty text makes TerminalProgress::waiting erase its line and write no new one.
  if (!recorder.wait) return "";
  const Recorder::Wait& wait = *recorder.wait;
  const std::string at_most =
      " (at most " + limit_text(duration_cast<milliseconds>(wait.at_most), true) + ")";
  switch (wait.what) {
    case http::trace::Wait::Resolve:
      return "looking up " + wait.whom + at_most;
    case http::trace::Wait::Connect: {
      // Through a proxy the socket goes to the proxy, so its port is named. Otherwise the
      // dereference needs a URL with a port or a scheme that has a default one.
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
