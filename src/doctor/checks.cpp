#include "doctor/checks.hpp"

#include <algorithm>

#include "cli/grammar.hpp"
#include "client.hpp"
#include "config.hpp"
#include "doctor/local_steps.hpp"
#include "doctor/network_steps.hpp"
#include "doctor/recorder.hpp"
#include "doctor/secrets.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "service.hpp"

namespace doctor {

namespace {

bool usable_key(const std::optional<config::StoredConfig>& stored) {
  return stored && stored->api_key && !stored->api_key->empty() &&
         http::valid_header_value("Bearer " + *stored->api_key);
}

bool is_default_host(const url::Url& url) {
  const auto default_url = url::Url::parse(cli::kDefaultBaseUrl);
  return default_url && url.hostname() == default_url->hostname();
}

// The network steps of the first hop, each handed to the progress as soon as it is final:
// the resolution once the host's addresses are known, the connection once the next wait
// begins (or the proxy has answered CONNECT), TLS after its last handshake.
class NetworkSteps {
 public:
  NetworkSteps(const Recorder& recorder, const Way& way, const Secrets& secrets, Progress* progress)
      : recorder_(recorder), way_(way), secrets_(secrets), progress_(progress) {}

  // Called on every report of the transport.
  void update() {
    const bool resolved = !recorder_.resolutions.empty();
    if (resolved) settle(resolution_, [&] { return resolution_step(recorder_, way_); });
    if (resolution_ && connection_final()) {
      settle(connection_, [&] { return connection_step(recorder_, way_); });
    }
    // A server that asked for a client certificate may end the session after a TLS 1.3
    // handshake, before any reply: the TLS step waits for the reply's head then.
    const bool asked = std::any_of(recorder_.handshakes.begin(), recorder_.handshakes.end(),
                                   [](const auto& h) { return h.ok && h.certificate_requested; });
    const bool answered = recorder_.head_status.has_value() || recorder_.failure.has_value();
    if (connection_ && (recorder_.handshakes.size() >= way_.handshakes() || recorder_.failure) &&
        (!asked || answered)) {
      settle(tls_, [&] { return tls_step(recorder_, way_); });
    }
    if (progress_ != nullptr) progress_->waiting(waiting_text(recorder_, way_));
  }

  // The four steps once the request is over; those not yet final are made now.
  std::vector<Step> finish(const std::optional<Exchange>& exchange) {
    settle(resolution_, [&] { return resolution_step(recorder_, way_); });
    settle(connection_, [&] { return connection_step(recorder_, way_); });
    settle(tls_, [&] { return tls_step(recorder_, way_); });
    Step http = http_step(recorder_, way_, exchange);
    // A failure that a step before explains is said there alone.
    const bool explained = resolution_->verdict == Verdict::Problem ||
                           connection_->verdict == Verdict::Problem ||
                           tls_->verdict == Verdict::Problem;
    if (explained && !exchange) http = not_reached(StepId::Http);
    secrets_.redact(http);
    if (progress_ != nullptr) progress_->waiting("");
    if (progress_ != nullptr) progress_->step(http);
    return {std::move(*resolution_), std::move(*connection_), std::move(*tls_), std::move(http)};
  }

 private:
  bool connection_final() const {
    const bool connected = std::any_of(
        recorder_.attempts.begin(), recorder_.attempts.end(),
        [](const Recorder::Attempt& a) { return a.outcome == http::trace::Attempt::Connected; });
    if (recorder_.failure || !recorder_.first_hop()) return true;
    if (!connected) return false;
    if (way_.tunnel()) return recorder_.proxy_status.has_value();
    const bool next_wait =
        recorder_.wait && (recorder_.wait->what == http::trace::Wait::Handshake ||
                           recorder_.wait->what == http::trace::Wait::Reply);
    return next_wait || !recorder_.handshakes.empty() || recorder_.head_status.has_value();
  }

  template <class Make>
  void settle(std::optional<Step>& slot, Make make) {
    if (slot) return;
    slot = make();
    secrets_.redact(*slot);
    if (progress_ != nullptr) {
      progress_->waiting("");
      progress_->step(*slot);
    }
  }

  const Recorder& recorder_;
  const Way& way_;
  const Secrets& secrets_;
  Progress* progress_;
  std::optional<Step> resolution_;
  std::optional<Step> connection_;
  std::optional<Step> tls_;
};

// The GET of the account endpoint, with the key or without one, and its final reply.
std::optional<Exchange> get_account(http::Client& client, const Way& way,
                                    const std::optional<config::StoredConfig>& stored,
                                    const Inputs& inputs, Progress* progress) {
  http::Request request{.method = http::Method::Get,
                        .url = way.url,
                        .headers = {{"content-type", "application/json"}},
                        .body = std::nullopt};
  if (way.with_key) {
    auto keyed = client::get_request(inputs.base_url, service::kAccount.path, *stored->api_key);
    if (keyed) request = std::move(*keyed);
  }
  auto response = client.send(std::move(request));
  if (!response) return std::nullopt;
  Exchange exchange{.status = response->status(),
                    .content_type = response->content_type().value_or(""),
                    .body = std::nullopt};
  if (progress != nullptr) {
    progress->waiting("reading the reply's body (at most " + limit_text(way.limits.body) + ")");
  }
  if (auto body = response->read_body()) exchange.body = std::string(body->view());
  return exchange;
}

void network(Report& report, const Inputs& inputs, const std::vector<url::Url>& urls,
             const std::optional<config::StoredConfig>& stored, const Secrets& secrets,
             Progress* progress) {
  http::Settings transport = http::settings_of(inputs.tuning, inputs.env);
  Way way{.url = urls.front(),
          .proxy = http::ProxySettings::from_env(inputs.env).proxy_for(urls.front()),
          .default_host = is_default_host(urls.front()),
          .limits = transport.limits,
          .with_key = usable_key(stored),
          .base_url = without_credentials(inputs.base_url),
          .stored_base_url = stored ? stored->base_url : std::nullopt};
  Recorder recorder;
  recorder.first_url = way.url.href();
  if (transport.anchors) recorder.anchors = *transport.anchors;
  NetworkSteps steps(recorder, way, secrets, progress);
  recorder.on_event = [&steps] { steps.update(); };
  transport.observer = &recorder;
  http::Client client(transport);
  auto exchange = get_account(client, way, stored, inputs, progress);
  for (Step& step : steps.finish(exchange)) report.steps.push_back(std::move(step));
}

// Whether the steps that `id` needs found no problem.
bool needs_met(const Report& report, StepId id) {
  const unsigned needs = step_info(id).needs;
  return std::none_of(report.steps.begin(), report.steps.end(), [needs](const Step& step) {
    return (needs & bit(step.id)) != 0 && step.verdict == Verdict::Problem;
  });
}

}  // namespace

Report examine(const Inputs& inputs, Progress* progress) {
  Report report;
  std::optional<config::StoredConfig> stored;
  std::optional<Secrets> secrets;
  const auto add = [&](Step step) {
    secrets->redact(step);
    if (progress != nullptr) progress->step(step);
    report.steps.push_back(std::move(step));
  };
  // The configuration first: what it stores is a secret from then on.
  Step configured = configuration(inputs, stored);
  secrets.emplace(inputs, stored ? stored->api_key : std::nullopt,
                  stored ? stored->base_url : std::nullopt);
  add(std::move(configured));
  std::vector<url::Url> urls;
  add(base_url(inputs, urls));
  // The rest of the table: each step that its needs allow, else not reached; the network steps
  // come from one request, together.
  for (const StepInfo& info : step_table()) {
    if (info.id <= StepId::BaseUrl) continue;
    if (!needs_met(report, info.id) || urls.empty()) {
      add(not_reached(info.id));
      continue;
    }
    if (info.id == StepId::Proxy) {
      add(proxy(inputs, urls));
    } else if (info.id == StepId::Resolution) {
      network(report, inputs, urls, stored, *secrets, progress);
      break;  // resolution, connection, TLS and HTTP are in
    }
  }
  return report;
}

}  // namespace doctor
