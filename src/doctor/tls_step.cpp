// The TLS step: each handshake of the first hop (an https proxy's, then the service's), the
// facts of its session, and the cause of a failure told apart from the bytes the peer sent.
#include <cerrno>

#include "doctor/causes.hpp"
#include "doctor/network_steps.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

// "2024-11-30T23:59:59Z".
std::string iso_date(std::int64_t seconds) {
  std::string text = date_text(seconds);  // "2024-11-30 23:59:59 UTC"
  text[10] = 'T';
  return text.substr(0, 19) + "Z";
}

json::Value certificate_facts(const CertificateFacts& cert) {
  json::Value names = json::Value::array();
  for (const std::string& name : cert.names) names.push_back(json::Value(name));
  json::Value fact = json::Value::object(5);
  fact.set("issuer", cert.issuer);
  fact.set("names", std::move(names));
  fact.set("not_after", iso_date(cert.not_after));
  fact.set("not_before", iso_date(cert.not_before));
  fact.set("subject", cert.subject);
  return fact;
}

void add_chain(Step& step, const TlsFacts& facts, json::Value& fact) {
  json::Value certificates = json::Value::array();
  for (const CertificateFacts& cert : facts.chain) {
    std::string names;
    for (const std::string& name : cert.names) names += (names.empty() ? "" : ", ") + name;
    step.details.push_back("certificate: " + cert.subject);
    step.details.push_back("  issued by " + cert.issuer + "; valid " + date_text(cert.not_before) +
                           " to " + date_text(cert.not_after) +
                           (names.empty() ? "" : "; names " + names));
    certificates.push_back(certificate_facts(cert));
  }
  fact.set("certificates", std::move(certificates));
}

json::Value handshake_facts(const Recorder::Handshake& handshake) {
  const TlsFacts& facts = handshake.facts;
  json::Value fact = json::Value::object(10);
  fact.set("cipher", facts.cipher.empty() ? json::Value() : json::Value(facts.cipher));
  fact.set("group", facts.group.empty() ? json::Value() : json::Value(facts.group));
  fact.set("ok", handshake.ok);
  fact.set("peer", handshake.peer == http::trace::Peer::Proxy ? "proxy" : "service");
  fact.set("root", facts.anchor.empty() ? json::Value() : json::Value(facts.anchor));
  fact.set("server_name",
           handshake.server_name.empty() ? json::Value() : json::Value(handshake.server_name));
  fact.set("verify_error", static_cast<std::int64_t>(facts.verify_error));
  fact.set("version", facts.version.empty() ? json::Value() : json::Value(facts.version));
  const std::string_view received = handshake.received;
  const bool alert = received.size() >= 7 && received[0] == '\x15' && received[1] == '\x03';
  fact.set("alert", alert ? json::Value(std::uint64_t{static_cast<unsigned char>(received[6])})
                          : json::Value());
  fact.set("client_certificate_requested", handshake.certificate_requested);
  return fact;
}

}  // namespace

Step tls_step(const Recorder& recorder, const Way& way) {
  Step step = step_of(StepId::Tls);
  if (recorder.handshakes.empty()) {
    step.verdict = Verdict::Skipped;
    step.applies = way.handshakes() > 0;
    step.summary = step.applies ? "not reached" : "plain HTTP: no TLS";
    return step;
  }
  Recorder::Duration took{};
  json::Value handshakes = json::Value::array();
  for (const auto& handshake : recorder.handshakes) {
    took += handshake.took;
    const TlsFacts& facts = handshake.facts;
    const bool proxy = handshake.peer == http::trace::Peer::Proxy;
    const std::string with = handshake.server_name.empty() ? "an IP address (no server name sent)"
                                                           : "server name " + handshake.server_name;
    const std::string line =
        std::string(proxy ? "the proxy's handshake: " : "") +
        (facts.version.empty() ? std::string("no session")
                               : facts.version + ", " + facts.cipher +
                                     (facts.group.empty() ? "" : ", " + facts.group)) +
        "; " + with;
    step.details.push_back(line);
    json::Value fact = handshake_facts(handshake);
    add_chain(step, facts, fact);
    if (handshake.ok) {
      step.details.push_back("led to the compiled-in root " + facts.anchor);
      if (!proxy || step.summary.empty()) step.summary = line;
      if (auto cause = session_cause(recorder, handshake)) {
        fact.set("cause", cause->summary);
        handshakes.push_back(std::move(fact));
        apply(step, std::move(*cause));
        continue;
      }
      if (handshake.certificate_requested) {
        step.details.push_back(
            "the server asked for a client certificate; tervalin presents none (a server that "
            "requires one ends the connection then)");
      }
      fact.set("cause", json::Value());
      handshakes.push_back(std::move(fact));
      continue;
    }
    Cause cause = handshake_cause(handshake, way);
    if (proxy) {
      cause.summary =
          "the proxy's handshake (" + (way.proxy ? way.proxy->address : "") + "): " + cause.summary;
    }
    fact.set("cause", cause.summary);
    handshakes.push_back(std::move(fact));
    apply(step, std::move(cause));
  }
  step.facts.set("handshakes", std::move(handshakes));
  step.took = duration_cast<microseconds>(took);
  return step;
}

}  // namespace doctor
