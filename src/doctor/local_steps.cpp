#include "doctor/local_steps.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "client.hpp"
#include "http/client.hpp"
#include "http/proxy.hpp"
#include "output.hpp"
#include "service.hpp"
#include "util/file.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

using service::kEndpoints;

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

std::string_view source_word(cli::Source source) {
  switch (source) {
    case cli::Source::CommandLine:
      return "command line";
    case cli::Source::Env:
      return "environment";
    default:
      return "default";
  }
}

std::string owner_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

constexpr std::string_view kStoreAdvice =
    "`tervalin watch request` stores the key the service hands out; "
    "`tervalin auth import-key KEY` stores yours";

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

// A file that tervalin cannot read: why, when its first bytes say it.
void unreadable(Step& step, const std::string& path, const util::Error& error) {
  step.verdict = Verdict::Problem;
  step.summary = error.message;
  step.advice = "repair the file, or remove it and import the key again";
  auto text = util::read_file(path);
  if (text && text->starts_with("\xEF\xBB\xBF")) {
    step.details.push_back(
        "the file starts with a UTF-8 byte-order mark (EF BB BF), which is not JSON");
    step.advice =
        "save the file as UTF-8 without a byte-order mark, or remove its first three "
        "bytes: sed -i '1s/^\\xEF\\xBB\\xBF//' " +
        config::path_text(path);
    step.facts.set("byte_order_mark", true);
  }
}

// Who may read the key, and what the user can do about it.
void check_access(Step& step, const struct stat& st, const std::string& path) {
  if ((st.st_mode & 044) == 0) return;
  step.verdict = Verdict::Warning;
  step.details.push_back("others than its owner can read the key");
  if (st.st_uid == ::geteuid()) {
    step.advice = "chmod 600 " + config::path_text(path);
  } else {
    step.advice = "the file belongs to " + owner_name(st.st_uid) +
                  ", so only they (or root) can change who reads it; keep your own key in a "
                  "file of yours (--config or TERVALIN_CONFIG_PATH)";
  }
}

// A symbolic link on the way that another user planted: tervalin reads through it, but no
// save ever goes through it.
void check_links(Step& step, const std::string& path) {
  auto entry = util::resolve_entry(path);
  const bool planted = !entry && util::is_planted_link(entry.error());
  step.facts.set("planted_link", planted);
  if (!planted) return;
  step.verdict = Verdict::Problem;
  step.details.push_back(entry.error().message);
  step.summary =
      "tervalin saves nothing through a symbolic link that another user put in a directory "
      "that others can write";
  step.advice =
      "remove the link if you did not make it, and keep your key in a file of yours "
      "(--config or TERVALIN_CONFIG_PATH)";
}

void stat_facts(Step& step, const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
  step.details.push_back("owner " + owner_name(st.st_uid) + ", mode " + mode);
  step.facts.set("exists", true);
  step.facts.set("mode", std::string(mode));
  step.facts.set("owner", owner_name(st.st_uid));
  step.facts.set("owner_uid", std::uint64_t{st.st_uid});
  step.facts.set("owned_by_you", st.st_uid == ::geteuid());
}

}  // namespace

Step configuration(const Inputs& inputs, std::optional<config::StoredConfig>& stored) {
  Step step{.name = "configuration"};
  step.facts.set("source", source_word(inputs.config_source));
  auto path = config::resolve_config_path(inputs.config, inputs.env);
  if (!path) {
    step.verdict = Verdict::Problem;
    step.summary = path.error().message;
    step.advice = "set HOME, or name the file with --config or TERVALIN_CONFIG_PATH";
    return step;
  }
  step.facts.set("path", config::path_text(*path));
  step.summary =
      config::path_text(*path) + " (" +
      why(inputs.config_source, "--config", "TERVALIN_CONFIG_PATH", "the default, under HOME") +
      ")";
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    step.verdict = errno == ENOENT ? Verdict::Warning : Verdict::Problem;
    step.details.push_back(errno == ENOENT ? "no file there: nothing is stored yet"
                                           : util::os_error_text(errno));
    step.advice = std::string(kStoreAdvice);
    step.facts.set("exists", false);
    return step;
  }
  stat_facts(step, st);
  auto read = config::read_config(*path);
  if (!read) {
    unreadable(step, *path, read.error());
    return step;
  }
  stored = *read;
  step.facts.set("key_stored", stored->api_key.has_value());
  step.facts.set("base_url_stored",
                 stored->base_url ? json::Value(*stored->base_url) : json::Value());
  check_access(step, st, *path);
  check_links(step, *path);
  if (step.verdict == Verdict::Problem) return step;
  if (!stored->api_key) {
    step.verdict = Verdict::Warning;
    step.details.push_back("no API key is stored: `tervalin account status` refuses to run");
    step.advice = std::string(kStoreAdvice);
  } else {
    check_key(step, *stored->api_key);
  }
  return step;
}

Step base_url(const Inputs& inputs, std::vector<url::Url>& urls) {
  Step step{.name = "base URL"};
  const auto base = url::Url::parse(inputs.base_url);
  const std::string shown_url =
      base ? base->without_credentials() : util::to_utf8_lossy(inputs.base_url);
  step.summary = shown_url + " (" +
                 why(inputs.base_url_source, "--base-url", "TERVALIN_BASE_URL", "the default") +
                 ")";
  step.facts.set("source", source_word(inputs.base_url_source));
  step.facts.set("url", shown_url);
  json::Value endpoints = json::Value::array();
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
    json::Value entry = json::Value::object(2);
    entry.set("method", endpoint.method);
    entry.set("url", url->without_credentials());
    endpoints.push_back(std::move(entry));
    urls.push_back(std::move(*url));
  }
  step.facts.set("endpoints", std::move(endpoints));
  const bool credentials = base && (!base->username().empty() || !base->password().empty());
  step.facts.set("has_credentials", credentials);
  if (credentials) {
    step.verdict = Verdict::Warning;
    step.details.push_back(
        "the base URL holds a user name or password: tervalin does not send "
        "them, and its error texts show them");
    step.advice = "leave credentials out of the base URL";
  }
  return step;
}

namespace {

// Variables that are set but that tervalin cannot use, and lower-case ones that their
// upper-case twin shadows, in words.
void ignored_variables(Step& step, const util::EnvLookup& env) {
  json::Value ignored = json::Value::array();
  for (const std::string_view name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const auto value = env(name);
    if (!value) continue;
    if (!util::is_valid_utf8(*value)) {
      step.details.push_back(std::string(name) + " is not UTF-8 and counts as unset");
    } else if (!http::parse_proxy(*value)) {
      step.details.push_back(std::string(name) +
                             " cannot be read as a proxy URL and counts as unset");
    } else {
      continue;
    }
    step.verdict = std::max(step.verdict, Verdict::Warning);
    ignored.push_back(json::Value(name));
  }
  step.facts.set("ignored_variables", std::move(ignored));
  json::Value shadowed = json::Value::array();
  for (const auto& [upper, lower] :
       {std::pair{"HTTPS_PROXY", "https_proxy"}, std::pair{"HTTP_PROXY", "http_proxy"},
        std::pair{"ALL_PROXY", "all_proxy"}}) {
    const auto big = env(upper);
    const auto small = env(lower);
    if (!big || !small || *big == *small || !util::is_valid_utf8(*big) ||
        !http::parse_proxy(*big)) {
      continue;
    }
    const auto shown_proxy = [](const std::string& value) {
      const auto parsed = http::parse_proxy(value);
      return parsed ? parsed->address : std::string("a value that is no proxy URL");
    };
    step.details.push_back(std::string(lower) + " (" + shown_proxy(*small) + ") differs from " +
                           upper + " (" + shown_proxy(*big) + "): tervalin uses " + upper +
                           ", while curl and others use " + lower);
    step.verdict = std::max(step.verdict, Verdict::Warning);
    step.advice += (step.advice.empty() ? "" : "; ") + std::string("set ") + upper + " and " +
                   lower + " to the same proxy, or unset one";
    shadowed.push_back(json::Value(lower));
  }
  step.facts.set("shadowed_variables", std::move(shadowed));
}

bool is_loopback(const url::Url& url) {
  const std::string host = http::net::bare_host(url.hostname());
  const auto address = http::net::ip_literal(host);
  if (address) return address->v6 ? host == "::1" : address->bytes[0] == 127;
  return http::net::is_localhost_name(host);
}

// "http, https, socks4, ... or socks5h": the kinds of proxy tervalin speaks.
std::string kinds_text() {
  std::string text;
  constexpr std::size_t rows = std::size(http::kProxyKinds);
  for (std::size_t k = 0; k < rows; ++k) {
    text += k == 0 ? "" : (k + 1 == rows ? " or " : ", ");
    text += http::kProxyKinds[k].scheme;
  }
  return text;
}

// The way of one endpoint, and what is wrong with it.
std::string way_of(Step& step, const http::ProxyChoice& choice, const url::Url& url) {
  if (!choice.proxy) return "direct (" + choice.reason + ")";
  if (choice.proxy->info() == nullptr) {
    step.verdict = Verdict::Problem;
    step.summary = choice.proxy->address + " is no kind of proxy tervalin speaks";
    step.advice = "use a proxy of a kind tervalin speaks: " + kinds_text();
  } else if (is_loopback(url) && step.verdict == Verdict::Ok) {
    step.verdict = Verdict::Warning;
    step.summary = "the service is on this machine but its requests go through the proxy";
    step.advice = "exempt it: NO_PROXY=" + http::net::bare_host(url.hostname());
  }
  return "through " + choice.proxy->address + " (" + choice.reason + ")";
}

}  // namespace

Step proxy(const Inputs& inputs, const std::vector<url::Url>& urls) {
  Step step{.name = "proxy"};
  const util::EnvLookup& env = inputs.env;
  const auto settings = http::ProxySettings::from_env(env);
  std::vector<std::string> ways;
  for (std::size_t k = 0; k < urls.size(); ++k) {
    const auto choice = settings.choose(urls[k]);
    ways.push_back(way_of(step, choice, urls[k]));
    if (k == 0) {
      step.facts.set("proxy", choice.proxy ? json::Value(choice.proxy->address) : json::Value());
      step.facts.set("reason", choice.reason);
      step.facts.set("variable", choice.proxy && !choice.proxy->variable.empty()
                                     ? json::Value(choice.proxy->variable)
                                     : json::Value());
      step.facts.set("user", choice.proxy && choice.proxy->username
                                 ? json::Value(util::to_utf8_lossy(*choice.proxy->username))
                                 : json::Value());
    }
  }
  if (step.summary.empty()) step.summary = ways.front();
  // One line says it when every endpoint goes the same way.
  if (std::all_of(ways.begin(), ways.end(),
                  [&](const std::string& way) { return way == ways.front(); })) {
    if (ways.front() != step.summary) step.details.push_back("every endpoint: " + ways.front());
  } else {
    for (std::size_t k = 0; k < ways.size(); ++k) {
      step.details.push_back(std::string(kEndpoints[k].method) + " " +
                             std::string(kEndpoints[k].path) + ": " + ways[k]);
    }
  }
  ignored_variables(step, env);
  return step;
}

}  // namespace doctor
