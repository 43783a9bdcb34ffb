#include "doctor/checks.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "client.hpp"
#include "config.hpp"
#include "doctor/tls_facts.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "http/trace.hpp"
#include "json/read.hpp"
#include "output.hpp"
#include "service.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

using std::chrono::duration_cast;
using std::chrono::microseconds;

using service::kEndpoints;

// A limit as the doctor says it: "30 s", "250 ms".
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string why(cli::Source source, std::string_view flag, std::string_view variable,
                std::string_view otherwise) {
  switch (source) {
    case cli::Source::CommandLine:
      return "given with " + std::string(flag);
    case cli::Source::Env:
      return "from " + std::string(variable);
    default:
      return std::string(otherwise);
  }
}

// --- configuration -----------------------------------------------------------------------------

std::string owner_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// What the stored key would do as a request's header value.
void check_key(Step& step, const std::string& key) {
  step.details.push_back("a key is stored: " + output::preview_api_key(key));
  if (key.empty()) {
    step.verdict = Verdict::Problem;
    step.summary = "the stored API key is empty";
    step.advice = "import the key again: tervalin auth import-key KEY";
  } else if (!http::valid_header_value("Bearer " + key)) {
    step.verdict = Verdict::Problem;
    step.summary =
        "the stored API key holds a control character or a line end, so it cannot be "
        "sent (\"builder error\", \"invalid api key\")";
    step.advice = "import the key again without it: tervalin auth import-key KEY";
  } else if (key.front() == ' ' || key.front() == '\t' || key.back() == ' ' || key.back() == '\t') {
    step.verdict = Verdict::Warning;
    step.summary =
        "the stored API key starts or ends with white space, which the service will "
        "not know as part of a key";
    step.advice = "import the key again without it: tervalin auth import-key KEY";
  }
}

Step configuration(const Inputs& inputs, const util::EnvLookup& env,
                   std::optional<config::StoredConfig>& stored) {
  Step step{.name = "configuration"};
  auto path = config::resolve_config_path(inputs.config, env);
  if (!path) {
    step.verdict = Verdict::Problem;
    step.summary = path.error().message;
    step.advice = "set HOME, or name the file with --config or TERVALIN_CONFIG_PATH";
    return step;
  }
  step.summary =
      config::path_text(*path) + " (" +
      why(inputs.config_source, "--config", "TERVALIN_CONFIG_PATH", "the default, under HOME") +
      ")";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    step.verdict = errno == ENOENT ? Verdict::Warning : Verdict::Problem;
    step.details.push_back(errno == ENOENT ? "no file there: nothing is stored yet"
                                           : util::os_error_text(errno));
    step.advice =
        "`tervalin watch request` stores the key the service hands out; "
        "`tervalin auth import-key KEY` stores yours";
    return step;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  step.details.push_back("owner " + owner_name(st.st_uid) + ", mode " + mode);
  auto read = config::read_config(*path);
  if (!read) {
    step.verdict = Verdict::Problem;
    step.summary = read.error().message;
    step.advice = "repair the file, or remove it and import the key again";
    return step;
  }
  stored = *read;
  if ((st.st_mode & 044) != 0) {
    step.verdict = Verdict::Warning;
    step.details.push_back("others than its owner can read the key");
    step.advice = "chmod 600 " + config::path_text(*path);
  }
  if (!stored->api_key) {
    step.verdict = Verdict::Warning;
    step.details.push_back("no API key is stored: `tervalin account status` refuses to run");
    step.advice =
        "`tervalin watch request` stores the key the service hands out; "
        "`tervalin auth import-key KEY` stores yours";
  } else {
    check_key(step, *stored->api_key);
  }
  return step;
}

// --- base URL ----------------------------------------------------------------------------------

Step base_url(const Inputs& inputs, std::vector<url::Url>& urls) {
  Step step{.name = "base URL"};
  const auto base = url::Url::parse(inputs.base_url);
  const std::string shown =
      base ? base->without_credentials() : util::to_utf8_lossy(inputs.base_url);
  step.summary = shown + " (" +
                 why(inputs.base_url_source, "--base-url", "TERVALIN_BASE_URL", "the default") +
                 ")";
  for (const service::Endpoint& endpoint : kEndpoints) {
    auto url = url::Url::parse(client::join_url(inputs.base_url, endpoint.path));
    if (!url || !url->has_host() || (url->scheme() != "http" && url->scheme() != "https")) {
      step.verdict = Verdict::Problem;
      step.summary =
          "the base URL does not make an http or https URL with a host "
          "(tervalin says \"builder error\")";
      step.advice = "give a base URL such as https://tervalin.com";
      urls.clear();
      return step;
    }
    step.details.push_back(std::string(endpoint.method) + " " + url->without_credentials());
    urls.push_back(std::move(*url));
  }
  if (base && (!base->username().empty() || !base->password().empty())) {
    step.verdict = Verdict::Warning;
    step.details.push_back(
        "the base URL holds a user name or password: tervalin does not send "
        "them, and its error texts show them");
    step.advice = "leave credentials out of the base URL";
  }
  return step;
}

// --- proxy -------------------------------------------------------------------------------------

// Variables that are set but that tervalin cannot use, in words.
void ignored_variables(Step& step, const util::EnvLookup& env) {
  for (const std::string_view name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const auto value = env(name);
    if (!value) continue;
    if (!util::is_valid_utf8(*value)) {
      step.verdict = Verdict::Warning;
      step.details.push_back(std::string(name) + " is not UTF-8 and counts as unset");
    } else if (!http::parse_proxy(*value)) {
      step.verdict = Verdict::Warning;
      step.details.push_back(std::string(name) +
                             " cannot be read as a proxy URL and counts as unset");
    }
  }
}

bool is_loopback(const url::Url& url) {
  const std::string host = http::net::bare_host(url.hostname());
  const auto address = http::net::ip_literal(host);
  if (address) return address->v6 ? host == "::1" : address->bytes[0] == 127;
  return http::net::is_localhost_name(host);
}

Step proxy(const util::EnvLookup& env, const std::vector<url::Url>& urls) {
  Step step{.name = "proxy"};
  const auto settings = http::ProxySettings::from_env(env);
  std::string first;
  for (std::size_t k = 0; k < urls.size(); ++k) {
    const auto choice = settings.choose(urls[k]);
    std::string line =
        std::string(kEndpoints[k].method) + " " + std::string(kEndpoints[k].path) + ": ";
    if (!choice.proxy) {
      line += "direct (" + choice.reason + ")";
    } else {
      line += "through " + choice.proxy->address + " (" + choice.reason + ")";
      if (choice.proxy->kind == http::ProxyKind::Unsupported) {
        step.verdict = Verdict::Problem;
        step.summary = choice.proxy->address + " is no kind of proxy tervalin speaks";
        step.advice = "use an http, https, socks4, socks4a, socks5 or socks5h proxy";
      } else if (is_loopback(urls[k]) && step.verdict == Verdict::Ok) {
        step.verdict = Verdict::Warning;
        step.summary = "the service is on this machine but its requests go through the proxy";
        step.advice = "exempt it: NO_PROXY=" + http::net::bare_host(urls[k].hostname());
      }
    }
    if (k == 0) first = line.substr(line.find(": ") + 2);
    step.details.push_back(std::move(line));
  }
  if (step.summary.empty()) step.summary = first;
  // One line says it when every endpoint goes the same way.
  const auto way = [](const std::string& line) { return line.substr(line.find(": ") + 2); };
  if (std::all_of(step.details.begin(), step.details.end(), [&](const std::string& line) {
        return way(line) == way(step.details.front());
      })) {
    step.details = {"every endpoint: " + way(step.details.front())};
    if (step.details.front() == "every endpoint: " + step.summary) step.details.clear();
  }
  ignored_variables(step, env);
  return step;
}

// --- the network, watched --------------------------------------------------------------------

// What the transport reported, in order.
class Recorder final : public http::trace::Observer {
 public:
  struct Resolution {
    std::string host;
    util::Result<std::vector<http::net::IpAddress>> addresses;
    http::trace::Duration took;
  };
  struct Attempt {
    http::net::IpAddress address;
    std::uint16_t port;
    http::trace::Attempt outcome;
    int error;
    http::trace::Duration took;
  };
  struct Handshake {
    std::string server_name;
    TlsFacts facts;
    bool ok;
    http::trace::Duration took;
  };

  std::vector<Resolution> resolutions;
  std::vector<Attempt> attempts;
  std::vector<Handshake> handshakes;
  std::optional<unsigned> proxy_status;
  std::optional<unsigned> head_status;
  http::trace::Duration head_took{};
  std::string cause;

  void resolved(std::string_view host,
                const util::Result<std::vector<http::net::IpAddress>>& addresses,
                http::trace::Duration took) override {
    resolutions.push_back(Resolution{std::string(host), addresses, took});
  }
  void attempt(const http::net::IpAddress& address, std::uint16_t port,
               http::trace::Attempt outcome, int error, http::trace::Duration took) override {
    attempts.push_back(Attempt{address, port, outcome, error, took});
  }
  // The roots the transport verifies against, to name what Mozilla decided about them.
  std::span<const http::TrustAnchor> anchors = http::public_trust_anchors();

  void handshake(std::string_view server_name, const void* ssl, bool ok,
                 http::trace::Duration took) override {
    handshakes.push_back(
        Handshake{std::string(server_name), inspect_session(ssl, server_name, anchors), ok, took});
  }
  void proxy_reply(unsigned status) override { proxy_status = status; }
  void reply_head(unsigned status, http::trace::Duration took) override {
    head_status = status;
    head_took = took;
  }
  void failed(std::string_view why) override { cause = std::string(why); }
};

microseconds micros(http::trace::Duration took) {
  return duration_cast<microseconds>(took);
}

std::string address_text(const http::net::IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(address.v6 ? AF_INET6 : AF_INET, address.bytes.data(), text, sizeof text);
  return text;
}

// Why a name did not resolve, in words.
std::string resolution_failure(const util::Error& error) {
  if (error.message == "timed out") return "no answer from the resolver within the time limit";
  if (error.code == EAI_NONAME || error.code == EAI_NODATA || error.code == 0)
    return "no such name";
  return ::gai_strerror(error.code);
}

Step resolution(const Recorder& recorder) {
  Step step{.name = "name resolution"};
  if (recorder.resolutions.empty()) {
    step.verdict = Verdict::Skipped;
    step.summary = "not reached";
    return step;
  }
  http::trace::Duration took{};
  for (const auto& resolved : recorder.resolutions) {
    took += resolved.took;
    if (!resolved.addresses) {
      step.verdict = Verdict::Problem;
      step.summary = resolved.host + ": " + resolution_failure(resolved.addresses.error());
      step.advice = "check the host name, /etc/hosts and the resolver (/etc/resolv.conf)";
      continue;
    }
    std::string line = resolved.host + ": ";
    if (http::net::is_ip_literal(resolved.host)) {
      line += "an IP address, nothing to resolve";
    } else {
      for (const auto& address : *resolved.addresses) {
        line += (&address == &resolved.addresses->front() ? "" : ", ") + address_text(address);
      }
    }
    step.details.push_back(line);
    if (step.summary.empty()) step.summary = line;
  }
  if (step.details.size() == 1 && step.details.front() == step.summary) step.details.clear();
  step.took = micros(took);
  return step;
}

std::string attempt_words(const Recorder::Attempt& attempt) {
  switch (attempt.outcome) {
    case http::trace::Attempt::Connected:
      return "connected";
    case http::trace::Attempt::NoAnswer:
      return "no answer within the time limit (a firewall, or a route that drops packets)";
    case http::trace::Attempt::Abandoned:
      return "not needed: another address connected first";
    case http::trace::Attempt::Failed:
      if (attempt.error == ECONNREFUSED) return "refused: nothing listens on that port";
      if (attempt.error == ENETUNREACH || attempt.error == EHOSTUNREACH)
        return "unreachable: no route";
      return util::os_error_text(attempt.error);
  }
  return "";
}

Step connection(const Recorder& recorder, const std::optional<http::Proxy>& proxy) {
  Step step{.name = "connection"};
  if (proxy) step.details.push_back("to the proxy " + proxy->address);
  if (recorder.attempts.empty()) {
    step.verdict = recorder.resolutions.empty() || !recorder.resolutions.back().addresses
                       ? Verdict::Skipped
                       : Verdict::Problem;
    step.summary = step.verdict == Verdict::Skipped ? "not reached" : "no attempt could start";
    return step;
  }
  bool connected = false;
  bool trouble = false;
  for (const auto& attempt : recorder.attempts) {
    const std::string address = address_text(attempt.address);
    const std::string line = (attempt.address.v6 ? "[" + address + "]" : address) + " port " +
                             std::to_string(attempt.port) + ": " + attempt_words(attempt);
    step.details.push_back(line + " (" + std::to_string(micros(attempt.took).count() / 1000) +
                           " ms)");
    if (attempt.outcome == http::trace::Attempt::Connected) {
      connected = true;
      if (step.summary.empty()) step.summary = line;
      step.took = micros(attempt.took);
    } else if (attempt.outcome != http::trace::Attempt::Abandoned) {
      trouble = true;
      if (!connected && step.summary.empty()) step.summary = line;
    }
  }
  if (recorder.attempts.size() == 1) step.details.pop_back();
  if (!connected) {
    step.verdict = Verdict::Problem;
    if (step.summary.empty()) step.summary = attempt_words(recorder.attempts.back());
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
    step.verdict = Verdict::Problem;
    step.summary = "the proxy refused the tunnel: status " + std::to_string(*recorder.proxy_status);
    step.advice = *recorder.proxy_status == 407
                      ? "the proxy wants credentials: put user:password@ in the proxy URL"
                      : "ask the proxy's keeper whether it lets CONNECT through to this host";
  }
  return step;
}

void add_chain(Step& step, const TlsFacts& facts) {
  for (const CertificateFacts& cert : facts.chain) {
    std::string names;
    for (const std::string& name : cert.names) names += (names.empty() ? "" : ", ") + name;
    step.details.push_back("certificate: " + cert.subject);
    step.details.push_back("  issued by " + cert.issuer + "; valid " + cert.not_before + " to " +
                           cert.not_after + (names.empty() ? "" : "; names " + names));
  }
}

Step tls(const Recorder& recorder, bool https) {
  Step step{.name = "TLS"};
  if (recorder.handshakes.empty()) {
    step.verdict = Verdict::Skipped;
    step.summary = https ? "not reached" : "plain HTTP: no TLS";
    return step;
  }
  http::trace::Duration took{};
  for (const auto& handshake : recorder.handshakes) {
    took += handshake.took;
    const TlsFacts& facts = handshake.facts;
    const std::string with = handshake.server_name.empty() ? "an IP address (no server name sent)"
                                                           : "server name " + handshake.server_name;
    std::string line =
        (facts.version.empty() ? std::string("no session")
                               : facts.version + ", " + facts.cipher +
                                     (facts.group.empty() ? "" : ", " + facts.group)) +
        "; " + with;
    step.details.push_back(line);
    add_chain(step, facts);
    if (handshake.ok) {
      step.details.push_back("led to the compiled-in root " + facts.anchor);
      if (step.summary.empty()) step.summary = line;
      continue;
    }
    step.verdict = Verdict::Problem;
    step.summary =
        facts.failure.empty()
            ? "the handshake failed: no TLS 1.2 or 1.3 with an ECDHE key exchange and an "
              "AEAD cipher in common, or the server broke off"
            : facts.failure;
    if (facts.failure.empty()) {
      step.advice = "check that the server speaks modern TLS";
    } else if (facts.refused_by_rule) {
      step.advice = "the server needs a certificate from a CA that Mozilla trusts for it";
    } else {
      step.advice = "the server needs a certificate from a public CA for this name";
    }
  }
  step.took = micros(took);
  return step;
}

// --- HTTP --------------------------------------------------------------------------------------

Step http_skipped(std::string summary) {
  return Step{.name = "HTTP", .verdict = Verdict::Skipped, .summary = std::move(summary)};
}

// The GET of the account endpoint and what came back: status, content type, size, JSON.
Step http(http::Client& client, http::Request request, Recorder& recorder,
          const http::Limits& limits) {
  Step step{.name = "HTTP"};
  auto response = client.send(std::move(request));
  if (!response) {
    step.verdict = Verdict::Problem;
    step.summary =
        "no reply: " + (recorder.cause.empty() ? response.error().message : recorder.cause);
    return step;
  }
  const auto started = std::chrono::steady_clock::now();
  auto body = response->read_body();
  step.took = micros(recorder.head_took + (std::chrono::steady_clock::now() - started));
  const unsigned status = response->status();
  const std::string type = response->content_type().value_or("no content type");
  if (!body) {
    step.verdict = Verdict::Problem;
    step.summary = "status " + std::to_string(status) +
                   ", but the body broke off or took longer than " + limit_text(limits.body);
    return step;
  }
  const std::string text = util::to_utf8_lossy(body->view());
  const auto document = json::read_document(text);
  step.summary =
      std::string(service::kAccount.method) + " " + std::string(service::kAccount.path) + ": " +
      std::to_string(status) + ", " + type + ", " + std::to_string(body->size()) + " bytes, " +
      (document ? "one JSON document" : "not one JSON document (" + document.error().message + ")");
  if (status == 401) {
    step.verdict = Verdict::Problem;
    step.summary += ": the service refused the key";
    step.advice = "import the key the service gave you: tervalin auth import-key KEY";
  } else if (!document) {
    step.verdict = Verdict::Problem;
    step.advice = "the base URL may lead to another server than the tervalin service";
  } else if (status / 100 != 2) {
    step.verdict = Verdict::Problem;
    step.advice =
        "the service answered with an error; see its document with tervalin account status";
  }
  return step;
}

// Runs the network steps: one GET when a usable key is stored, else only the connection.
void network(Report& report, const Inputs& inputs, const http::Settings& transport,
             const std::vector<url::Url>& urls, const std::optional<config::StoredConfig>& stored) {
  Recorder recorder;
  if (transport.anchors) recorder.anchors = *transport.anchors;
  http::Settings watched = transport;
  watched.observer = &recorder;
  http::Client client(watched);
  Step last = http_skipped(
      "no usable key is stored: the doctor sends no request without one, and never a POST");
  std::optional<std::string> probe_failure;
  const bool usable_key = stored && stored->api_key && !stored->api_key->empty() &&
                          http::valid_header_value("Bearer " + *stored->api_key);
  if (usable_key) {
    auto request = client::get_request(inputs.base_url, service::kAccount.path, *stored->api_key);
    if (request) last = http(client, std::move(*request), recorder, transport.limits);
  } else if (auto probed = client.probe(urls.front()); !probed) {
    probe_failure = recorder.cause.empty() ? probed.error().message : recorder.cause;
  }
  const std::size_t before = report.steps.size();
  report.steps.push_back(resolution(recorder));
  report.steps.push_back(
      connection(recorder, http::ProxySettings::from_env(transport.env).proxy_for(urls.front())));
  report.steps.push_back(tls(recorder, urls.front().scheme() == "https"));
  report.steps.push_back(std::move(last));
  // A failure that a step before explains is said there alone; one that none explains is said
  // where the way ended.
  const bool explained = std::any_of(
      report.steps.begin() + static_cast<std::ptrdiff_t>(before), report.steps.end() - 1,
      [](const Step& step) { return step.verdict == Verdict::Problem; });
  Step& http_step = report.steps.back();
  if (explained && http_step.verdict == Verdict::Problem && !recorder.head_status) {
    http_step = http_skipped("not reached");
  } else if (probe_failure && !explained) {
    http_step.verdict = Verdict::Problem;
    http_step.summary = "the connection failed: " + *probe_failure;
  }
}

}  // namespace

Report examine(const Inputs& inputs, const http::Settings& transport) {
  Report report;
  std::optional<config::StoredConfig> stored;
  report.steps.push_back(configuration(inputs, transport.env, stored));
  std::vector<url::Url> urls;
  report.steps.push_back(base_url(inputs, urls));
  if (urls.empty()) return report;
  report.steps.push_back(proxy(transport.env, urls));
  network(report, inputs, transport, urls, stored);
  return report;
}

}  // namespace doctor
