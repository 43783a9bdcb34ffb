// The TLS step: each handshake of the first hop (an https proxy's, then the service's), the
// facts of its session, and the cause of a failure told apart from the bytes the peer sent.
#include <cerrno>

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

// Bytes that opened a reply, as a line can show them.
std::string first_bytes(std::string_view bytes) {
  return "the first bytes it sent: \"" + std::string(bytes) + "\"";
}

// The cause of a handshake that ended without a verdict on a certificate.
void handshake_failure(Step& step, const Recorder::Handshake& handshake, const Way& way) {
  const std::string_view received = handshake.received;
  const bool alert = received.size() >= 7 && received[0] == '\x15' && received[1] == '\x03';
  if (received.starts_with("HTTP/")) {
    step.summary = "the server answered the TLS hello in plain HTTP";
    step.details.push_back(first_bytes(received));
    step.advice =
        "this port speaks plain HTTP: use http:// for it, or the port where the "
        "service speaks TLS (usually 443)";
  } else if (received.empty() && handshake.error == ETIMEDOUT) {
    step.summary = "no answer to the TLS hello within " + limit_text(way.limits.head);
    step.advice =
        "the server took the connection but said nothing: check that the port is one "
        "that speaks TLS, and whether something on the way holds the connection";
  } else if (handshake.error == ECONNRESET || handshake.error == EPIPE) {
    step.summary = "the server reset the connection during the TLS handshake";
    step.advice =
        "the server, or a firewall or filter on the way, broke the connection off: "
        "check the port, and whether TLS to this host is blocked here";
  } else if (alert && (received[6] == 40 || received[6] == 71 || received[6] == 70)) {
    step.summary = received[6] == 70 ? "no TLS version in common (the server's alert 70)"
                                     : "no cipher in common (the server's alert " +
                                           std::to_string(static_cast<int>(received[6])) + ")";
    step.advice =
        "the server must offer TLS 1.2 or 1.3 with an ECDHE key exchange and an AEAD "
        "cipher, as every current server does";
  } else if (received.empty()) {
    step.summary = "the server closed the connection without answering the TLS hello";
    step.advice = "check that the port is one that speaks TLS";
  } else if (received[0] != '\x16' && received[0] != '\x15') {
    step.summary = "the server answered with something that is not TLS";
    step.details.push_back(first_bytes(received));
    step.advice = "check that the port is one that speaks TLS";
  } else {
    step.summary = "the handshake failed: the server broke off or sent what this TLS cannot take";
    step.advice =
        "check that the server speaks TLS 1.2 or 1.3 with an ECDHE key exchange and an "
        "AEAD cipher";
  }
}

// What to do about a chain that was refused, by the cause.
std::string certificate_advice(const TlsFacts& facts, const Recorder::Handshake& handshake,
                               const Way& way) {
  if (facts.refused_by_rule) {
    return "the server needs a certificate from a CA that Mozilla trusts for it";
  }
  const std::string issuer = facts.chain.empty() ? "an unknown CA" : facts.chain.back().issuer;
  const std::string host = way.url.hostname();
  switch (refusal_of(facts.verify_error)) {
    case Refusal::Untrusted:
    case Refusal::SelfSigned:
      if (way.default_host && handshake.peer == http::trace::Peer::Service) {
        return "something on the way (a company proxy or security software that inspects TLS) "
               "replaced the certificate of " +
               host + " with one issued by " + issuer +
               "; tervalin trusts only the public roots compiled into it, never CAs installed "
               "on this machine: have " +
               host + " exempted from the inspection";
      }
      if (refusal_of(facts.verify_error) == Refusal::SelfSigned) {
        return "the server uses a certificate that no public CA issued; tervalin accepts only "
               "chains to the public roots compiled into it, never CAs installed on this machine";
      }
      return "the server needs a certificate from a public CA (this one was issued by " + issuer +
             "); tervalin never trusts CAs installed on this machine";
    case Refusal::Name:
      return "check the base URL's host (" + host + "): the certificate is for other names";
    case Refusal::Expired:
      return "if this machine's clock is right, the certificate must be renewed by the server's "
             "keeper; if it is wrong, set it (timedatectl)";
    case Refusal::NotYetValid:
      return "this machine's clock may be behind: set it (timedatectl); if it is right, the "
             "server's keeper must fix the certificate's dates";
    case Refusal::Other:
      break;
  }
  return "the server needs a certificate from a public CA for this name";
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
  return fact;
}

}  // namespace

Step tls_step(const Recorder& recorder, const Way& way) {
  Step step{.name = "TLS"};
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
      fact.set("cause", json::Value());
      handshakes.push_back(std::move(fact));
      continue;
    }
    step.verdict = Verdict::Problem;
    if (!facts.failure.empty()) {
      step.summary = facts.failure;
      step.advice = certificate_advice(facts, handshake, way);
    } else {
      handshake_failure(step, handshake, way);
    }
    if (proxy) {
      step.summary =
          "the proxy's handshake (" + (way.proxy ? way.proxy->address : "") + "): " + step.summary;
    }
    fact.set("cause", step.summary);
    handshakes.push_back(std::move(fact));
  }
  step.facts.set("handshakes", std::move(handshakes));
  step.took = duration_cast<microseconds>(took);
  return step;
}

}  // namespace doctor
