// The HTTP step: the one GET of the account endpoint (with the stored key, or without any),
// its redirects, and what the final reply says about the server behind the base URL.
#include <cerrno>

#include "doctor/causes.hpp"
#include "doctor/network_steps.hpp"
#include "doctor/secrets.hpp"
#include "json/read.hpp"
#include "service.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

// A redirect target need not be a whole URL. One that does not parse or has no host, such as
// /v2/account, comes back unchanged, so the to_host fact always has a text.
std::string host_of(std::string_view target) {
  const auto parsed = url::Url::parse(target);
  return parsed && parsed->has_host() ? parsed->host() : std::string(target);
}

void add_redirects(Step& step, const Recorder& recorder) {
  json::Value hops = json::Value::array();
  for (const Recorder::Redirect& hop : recorder.redirects) {
    step.details.push_back("redirect: " + std::to_string(hop.status) + " to " +
                           outside(hop.target) +
                           (hop.dropped_key ? " (the key does not go there)" : ""));
    json::Value fact = json::Value::object(4);
    fact.set("dropped_key", hop.dropped_key);
    fact.set("status", std::uint64_t{hop.status});
    fact.set("to", outside(hop.target));
    fact.set("to_host", host_of(hop.target));
    hops.push_back(std::move(fact));
  }
  // Set even when there was no redirect: the fact is then an empty array, not a missing member.
  step.facts.set("redirects", std::move(hops));
}

}  // namespace

Step http_step(const Recorder& recorder, const Way& way, const std::optional<Exchange>& exchange) {
  Step step = step_of(StepId::Http);
  step.facts.set("method", "GET");
  step.facts.set("url", way.url.without_credentials());
  step.facts.set("with_key", way.with_key);
  step.facts.set("through_proxy", way.proxy ? json::Value(way.proxy->address) : json::Value());
  add_redirects(step, recorder);
  // Without an exchange there is no final reply to describe. The step ends here with the request's
  // facts and redirects, but with no time, status or body facts.
  if (!exchange) {
    if (auto cause = http_cause(recorder, way, exchange, nullptr)) apply(step, std::move(*cause));
    return step;
  }
  // The time runs to the reply's head only; reading the body is not in it.
  step.took = std::chrono::duration_cast<std::chrono::microseconds>(recorder.head_took);
  step.facts.set("status", std::uint64_t{exchange->status});
  step.facts.set("content_type", exchange->content_type.empty()
                                     ? json::Value()
                                     : json::Value(outside(exchange->content_type)));
  // Looks in the recorded head, and turns a header that is absent into null, so both facts below
  // are present for every reply.
  const auto header = [&recorder](std::string_view name) {
    const auto value = header_of(recorder.head, name);
    return value ? json::Value(*value) : json::Value();
  };
  step.facts.set("retry_after", header("Retry-After"));
  step.facts.set("www_authenticate", header("WWW-Authenticate"));
  // Null means that no body was had, while 0 means a body that was empty.
  step.facts.set(
      "bytes", exchange->body ? json::Value(std::uint64_t{exchange->body->size()}) : json::Value());
  const std::string type = exchange->content_type.empty() ? std::string("no content type")
                                                          : outside(exchange->content_type);
  step.summary = std::string(service::kAccount.method) + " " + std::string(service::kAccount.path) +
                 (way.with_key ? "" : " without a key") + ": " + std::to_string(exchange->status) +
                 ", " + type;
  // Three states are kept apart: no value when there is no body, an error when the body is not one
  // JSON document, and the document itself. http_cause() gets a null pointer for the first only.
  std::optional<util::Result<json::Value>> document;
  if (exchange->body) {
    // Bytes that are not UTF-8 are replaced before parsing, while the size reported below counts
    // the body's bytes as they came.
    document = json::read_document(util::to_utf8_lossy(*exchange->body));
    step.summary += ", " + std::to_string(exchange->body->size()) + " bytes";
    step.summary += *document ? ", one JSON document" : ", not one JSON document";
    step.facts.set("json", document->has_value());
    const json::Value* message = nullptr;
    if (*document) {
      // The first of the two that is a string wins: {"message": 5, "error": "no"} gives "no". The
      // pointer refers into document, which outlives its use.
      for (const char* name : {"message", "error"}) {
        if (const json::Value* value = (*document)->find(name);
            value != nullptr && value->is_string()) {
          message = value;
          break;
        }
      }
    }
    step.facts.set("service_message",
                   message != nullptr ? json::Value(outside(message->as_string())) : json::Value());
  }
  auto cause = http_cause(recorder, way, exchange, document ? &*document : nullptr);
  if (!cause) {
    // A 401 is the expected answer to a request without a key, so when no cause was found it
    // confirms the service.
    if (exchange->status == 401 && !way.with_key) {
      step.summary += ": a tervalin service answers (401 without a key, as it should)";
    }
    return step;
  }
  // The line on the reply, such as one ending in "401, application/json, 87 bytes, one JSON
  // document", is saved as the first detail before the cause is applied.
  step.details.insert(step.details.begin(), step.summary);
  apply(step, std::move(*cause));
  return step;
}

}  // namespace doctor
