#include "doctor/secrets.hpp"

#include <algorithm>

#include "http/proxy.hpp"
#include "output.hpp"
#include "url/url.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

// Secrets shorter than this are not looked for in text: every "ab" masked would garble the
// report, and such a secret is no secret.
constexpr std::size_t kShortest = 4;

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

void redact_value(json::Value& value, const Secrets& secrets) {
  if (value.is_string()) {
    std::string text(value.as_string());
    std::string masked = secrets.redacted(text);
    if (masked != text) value = json::Value(masked);
  }
  for (json::Value& item : value.items()) redact_value(item, secrets);
  for (json::Member& member : value.members()) redact_value(member.value, secrets);
}

}  // namespace

std::string outside(std::string_view text) {
  std::size_t at = 0;
  for (std::size_t chars = 0; at < text.size() && chars < kOutsideChars; ++chars) {
    at += std::max<std::size_t>(util::utf8_char_at(text.substr(at)).length, 1);
  }
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "\u2026";
}

std::string without_credentials(std::string_view url) {
  if (const auto parsed = url::Url::parse(url)) return parsed->without_credentials();
  // "scheme://user:password@host...": the userinfo goes, whatever else is wrong.
  std::string text(url);
  const auto start = text.find("://");
  const auto at = text.find('@', start == std::string::npos ? 0 : start + 3);
  const auto end = text.find_first_of("/?#", start == std::string::npos ? 0 : start + 3);
  if (start != std::string::npos && at != std::string::npos &&
      (end == std::string::npos || at < end)) {
    text.erase(start + 3, at + 1 - (start + 3));
  }
  return text;
}

Secrets::Secrets(const Inputs& inputs, const std::optional<std::string>& stored_key,
                 const std::optional<std::string>& stored_base_url) {
  if (stored_key) add(*stored_key, output::preview_api_key(*stored_key));
  add_url_password(inputs.base_url);
  if (stored_base_url) add_url_password(*stored_base_url);
  for (const std::string_view name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const auto value = inputs.env(name);
    if (!value) continue;
    if (const auto proxy = http::parse_proxy(*value); proxy && proxy->password) {
      add(*proxy->password, "********");
    }
    add_url_password(*value);
  }
  std::sort(secrets_.begin(), secrets_.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Secrets::add_url_password(std::string_view url) {
  const auto parsed = url::Url::parse(url);
  if (!parsed) {
    // A URL that does not parse may still hold "user:password@": its text after the ":".
    const auto start = url.find("://");
    const auto at = url.find('@', start == std::string::npos ? 0 : start + 3);
    if (start == std::string_view::npos || at == std::string_view::npos) return;
    const std::string_view userinfo = url.substr(start + 3, at - start - 3);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      add(std::string(userinfo.substr(colon + 1)), "********");
    }
    return;
  }
  if (parsed->password().empty()) return;
  add(parsed->password(), "********");
  add(util::to_utf8_lossy(url::percent_decode(parsed->password())), "********");
}

void Secrets::add(std::string secret, std::string shown) {
  if (secret.size() < kShortest) return;
  secrets_.emplace_back(std::move(secret), std::move(shown));
}

std::string Secrets::redacted(std::string text) const {
  for (const auto& [secret, shown] : secrets_) replace_all(text, secret, shown);
  return text;
}

void Secrets::redact(Step& step) const {
  if (secrets_.empty()) return;
  step.summary = redacted(std::move(step.summary));
  step.advice = redacted(std::move(step.advice));
  for (std::string& detail : step.details) detail = redacted(std::move(detail));
  redact_value(step.facts, *this);
}

}  // namespace doctor
