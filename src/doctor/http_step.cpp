// The HTTP step: the one GET of the account endpoint (with the stored key, or without any),
// its redirects, and what the final reply says about the server behind the base URL.
#include <cerrno>

#include "doctor/network_steps.hpp"
#include "json/read.hpp"
#include "service.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

std::string host_of(std::string_view target) {
  const auto parsed = url::Url::parse(target);
  return parsed && parsed->has_host() ? parsed->host() : std::string(target);
}

void add_redirects(Step& step, const Recorder& recorder) {
  json::Value hops = json::Value::array();
  for (const Recorder::Redirect& hop : recorder.redirects) {
    step.details.push_back("redirect: " + std::to_string(hop.status) + " to " +
                           host_of(hop.target));
    json::Value fact = json::Value::object(2);
    fact.set("status", std::uint64_t{hop.status});
    fact.set("to_host", host_of(hop.target));
    hops.push_back(std::move(fact));
  }
  step.facts.set("redirects", std::move(hops));
}

bool is_tls_record(std::string_view bytes) {
  return bytes.size() >= 2 && (bytes[0] == '\x15' || bytes[0] == '\x16') && bytes[1] == '\x03';
}

// No final reply: why, told apart by the transport's cause and the bytes that came.
void no_reply(Step& step, const Recorder& recorder, const Way& way) {
  step.verdict = Verdict::Problem;
  const Recorder::Failure failure = recorder.failure.value_or(Recorder::Failure{"no reply", 0, ""});
  const bool plain = !way.https();
  if (!recorder.redirects.empty() && failure.cause.find("redirect") == std::string::npos) {
    step.summary = "the redirect to " + host_of(recorder.redirects.back().target) +
                   " failed: " + failure.cause;
    step.advice = "the base URL leads elsewhere; give the service's own URL as the base URL";
  } else if (failure.cause.find("redirect") != std::string::npos) {
    step.summary = failure.cause;
    step.advice = "the base URL leads into redirects that tervalin cannot follow: check it";
  } else if (is_tls_record(failure.received)) {
    step.summary = "the server answered in TLS, not in plain HTTP";
    step.advice = "use https:// for this port";
  } else if (failure.error == ETIMEDOUT) {
    step.summary = "no reply within " + limit_text(way.limits.head) + " (tervalin's time limit)";
    step.advice =
        "the server took the request and said nothing: check that the port is the "
        "service's, and whether a proxy or firewall on the way holds the request";
  } else if (failure.error == ECONNRESET || failure.error == EPIPE) {
    step.summary = "the server reset the connection instead of replying";
    step.advice = plain ? "if this port speaks TLS, use https://; otherwise the server or "
                          "something on the way broke the connection off"
                        : "the server or something on the way broke the connection off";
  } else if (failure.cause.find("ended before the head") != std::string::npos &&
             failure.received.empty()) {
    step.summary = "the server closed the connection without a reply";
    step.advice = plain ? "if this port speaks TLS, use https://; otherwise check the server"
                        : "check the server";
  } else if (failure.cause.starts_with("SOCKS: ")) {
    step.summary = "the SOCKS proxy did not open the way: " + failure.cause.substr(7);
    step.advice =
        "check the proxy URL (its kind, and its user name and password), and ask the "
        "proxy's keeper whether it lets this host through";
  } else if (!failure.received.empty() || failure.cause.starts_with("malformed")) {
    step.summary = "no reply that is HTTP/1.1: " + failure.cause;
    if (!failure.received.empty()) {
      step.details.push_back("the first bytes it sent: \"" + failure.received + "\"");
    }
    step.advice = "the base URL leads to a server that does not speak HTTP/1.1 on that port";
  } else {
    step.summary = "no reply: " + failure.cause;
    step.advice = "check the steps above, and the server behind the base URL";
  }
}

// The service's own words in an error document: "message", else "error".
std::string service_message(const json::Value& document) {
  for (const char* name : {"message", "error"}) {
    if (const json::Value* value = document.find(name); value != nullptr && value->is_string()) {
      return std::string(value->as_string());
    }
  }
  return "";
}

bool through_http_proxy(const Way& way) {
  return way.proxy && !way.https() && way.proxy->speaks_http();
}

// A 407: the proxy's, on a request that went through one.
void proxy_refused(Step& step, const Way& way) {
  const std::string variable = way.proxy->variable.empty() ? std::string("the proxy variable")
                                                           : std::string(way.proxy->variable);
  step.verdict = Verdict::Problem;
  if (way.proxy->username) {
    step.summary = "the proxy " + way.proxy->address + " refused the credentials of user " +
                   *way.proxy->username + " (status 407)";
    step.advice = "check the user name and the password in " + variable;
  } else {
    step.summary = "the proxy " + way.proxy->address + " wants credentials (status 407)";
    step.advice = "give them in the proxy URL: " + variable + "=http://USER:PASSWORD@HOST:PORT";
  }
}

void refused_key(Step& step, const Way& way, const std::string& message) {
  step.verdict = Verdict::Problem;
  step.summary += ": the service refused the key";
  if (!message.empty()) step.summary += " (\"" + message + "\")";
  step.advice = "import the key the service gave you: tervalin auth import-key KEY";
  if (way.stored_base_url && *way.stored_base_url != way.base_url) {
    step.details.push_back("the key was stored with the base URL " + *way.stored_base_url +
                           ", and this request went to " + way.base_url);
    step.advice = "use the service that the key is for (--base-url " + *way.stored_base_url +
                  "), or import the key of this one";
  }
}

// A final reply that is one JSON document.
void judge_json(Step& step, const Way& way, unsigned status, const json::Value& document) {
  const std::string message = service_message(document);
  step.facts.set("service_message", message.empty() ? json::Value() : json::Value(message));
  if (status == 401 && way.with_key) {
    refused_key(step, way, message);
  } else if (status == 401) {
    step.summary += ": a tervalin service answers (401 without a key, as it should)";
  } else if (status / 100 == 2 && !way.with_key) {
    step.verdict = Verdict::Warning;
    step.summary += ": the server answered without a key, which the service never does";
    step.advice = "check that the base URL leads to the tervalin service";
  } else if (status == 404) {
    step.verdict = Verdict::Problem;
    step.summary += ": no such endpoint";
    step.advice = "check the base URL's path: the endpoints go below it";
  } else if (status / 100 != 2) {
    step.verdict = Verdict::Problem;
    if (!message.empty()) step.summary += " (\"" + message + "\")";
    step.advice =
        "the service answered with an error; see its document with tervalin account status";
  }
}

// A final reply, judged by its status first (a gateway's 5xx says it whatever the body), then
// by whether it is the service's JSON.
void judge(Step& step, const Way& way, const Exchange& exchange, const Recorder& recorder,
           const util::Result<json::Value>* document) {
  if (exchange.status == 407 && through_http_proxy(way)) return proxy_refused(step, way);
  if (exchange.status / 100 == 5) {
    step.verdict = Verdict::Problem;
    step.summary += ": the service, or a gateway in front of it, is failing";
    step.advice = "try again later; if it lasts, tell the service's keeper";
    return;
  }
  if (document == nullptr) {
    step.verdict = Verdict::Problem;
    step.summary += ", but the body broke off or took longer than " + limit_text(way.limits.body);
    return;
  }
  if (*document) return judge_json(step, way, exchange.status, **document);
  step.verdict = Verdict::Problem;
  step.summary += " (" + document->error().message + ")";
  if (!recorder.redirects.empty()) {
    step.summary += ", after a redirect to " + host_of(recorder.redirects.back().target);
    step.advice =
        "this looks like a network's login page (a captive portal): log in with a "
        "browser first; if there is none, check the base URL";
  } else {
    step.advice = "the base URL (or its path) leads to another server than the tervalin service";
  }
}

}  // namespace

Step http_step(const Recorder& recorder, const Way& way, const std::optional<Exchange>& exchange) {
  Step step{.name = "HTTP"};
  step.facts.set("method", "GET");
  step.facts.set("url", way.url.without_credentials());
  step.facts.set("with_key", way.with_key);
  step.facts.set("through_proxy", way.proxy ? json::Value(way.proxy->address) : json::Value());
  add_redirects(step, recorder);
  if (!exchange) {
    no_reply(step, recorder, way);
    return step;
  }
  step.took = std::chrono::duration_cast<std::chrono::microseconds>(recorder.head_took);
  step.facts.set("status", std::uint64_t{exchange->status});
  step.facts.set("content_type", exchange->content_type.empty()
                                     ? json::Value()
                                     : json::Value(exchange->content_type));
  step.facts.set(
      "bytes", exchange->body ? json::Value(std::uint64_t{exchange->body->size()}) : json::Value());
  const std::string type =
      exchange->content_type.empty() ? std::string("no content type") : exchange->content_type;
  step.summary = std::string(service::kAccount.method) + " " + std::string(service::kAccount.path) +
                 (way.with_key ? "" : " without a key") + ": " + std::to_string(exchange->status) +
                 ", " + type;
  std::optional<util::Result<json::Value>> document;
  if (exchange->body) {
    document = json::read_document(util::to_utf8_lossy(*exchange->body));
    step.summary += ", " + std::to_string(exchange->body->size()) + " bytes";
    step.summary += *document ? ", one JSON document" : ", not one JSON document";
    step.facts.set("json", document->has_value());
  }
  judge(step, way, *exchange, recorder, document ? &*document : nullptr);
  return step;
}

}  // namespace doctor
