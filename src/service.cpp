/*
 * Sends one request per operation and folds the reply into the stored configuration before handing
 * it back. A transport error returns early, with the configuration untouched. A reply goes through
 * handle_reply, which copies the account fields, saves them and only then masks the key in the
 * document. The configuration is held by reference, so the caller's own object changes too.
 */
#include "service.hpp"

#include <array>

#include "client.hpp"
#include "output.hpp"

namespace service {

namespace {

// In these four tables a name's position is the numeric value of its enumerator, used by `wire` as
// an unchecked index: value 2 of the watch mode goes out as "ai_html". A new enumerator needs its
// name at the matching place.
constexpr std::array<std::string_view, 4> kWatchModeWire = {"http", "html", "ai_html", "ai_image"};
constexpr std::array<std::string_view, 2> kAuthModeWire = {"api_key_only", "api_key_plus_email"};
constexpr std::array<std::string_view, 4> kQaFocusWire = {"visual", "copy", "visual_copy",
                                                          "recurring"};
constexpr std::array<std::string_view, 3> kQaCadenceWire = {"one_time", "on_deploy", "daily"};

template <class Enum, std::size_t N>
json::Value wire(Enum value, const std::array<std::string_view, N>& names) {
  return json::Value(names[static_cast<std::size_t>(value)]);
}

// Handling a reply, the same for every command: fold it into the configuration, save, and hand
// back the document to print.
util::Result<json::Document> handle_reply(Context& context, json::Document reply) {
  json::Value* account = reply.member("account");
  update_stored_account(context.config, account);
  if (auto saved = store_if_changed(context.config_path, context.base_url, context.config);
      !saved) {
    return std::move(saved).error();
  }
  // Must follow the update above, which copies the key whole; masked first, the preview would be
  // saved as the key. `account` points into `reply`, so this alters the document returned.
  mask_account(account);
  return reply;
}

}  // namespace

json::Value watch_body(const cli::WatchRequestArgs& args) {
  json::Value body = json::Value::object(8);
  body.set("auth_mode", wire(args.auth_mode, kAuthModeWire));
  body.set("contact_email", json::text_or_null(args.email));
  body.set("expected_text", json::text_or_null(args.expect));
  body.set("interval_seconds", args.interval_seconds);
  body.set("mode", wire(args.mode, kWatchModeWire));
  body.set("target_url", args.url);
  body.set("watch_name", json::text_or_null(args.name));
  body.set("webhook_url", json::text_or_null(args.webhook));
  return body;
}

json::Value qa_body(const cli::QaRequestArgs& args) {
  std::string paths;
  for (const std::string& path : args.paths) {
    // Compares addresses, not text, to find the first element, so a later path equal to the first
    // still gets its separator: "/a" given twice becomes two lines. No paths give an empty string,
    // not null.
    if (&path != &args.paths.front()) paths += '\n';
    paths += path;
  }
  json::Value body = json::Value::object(7);
  body.set("cadence", wire(args.cadence, kQaCadenceWire));
  body.set("contact_email", json::text_or_null(args.email));
  body.set("page_paths", paths);
  body.set("priority_concern", json::text_or_null(args.concern));
  body.set("qa_focus", wire(args.focus, kQaFocusWire));
  body.set("repo_url", json::text_or_null(args.repo));
  body.set("site_url", args.site);
  return body;
}

// The two fields are taken independently: a reply with an id but no token replaces the id and
// keeps the stored key.
void update_stored_account(config::StoredConfig& config, const json::Value* account) {
  if (account == nullptr) return;
  if (const json::Value* id = account->find("account_id"); id != nullptr && id->is_string()) {
    config.account_id = std::string(id->as_string());
  }
  if (const json::Value* key = account->find("api_key")) {
    if (const json::Value* token = key->find("token"); token != nullptr && token->is_string()) {
      config.api_key = std::string(token->as_string());
    }
  }
}

void update_stored_account_from_payload(config::StoredConfig& config, const json::Value& payload) {
  update_stored_account(config, payload.find("account"));
}

util::Result<void> store_if_changed(const std::string& config_path, const std::string& base_url,
                                    config::StoredConfig& config) {
  // Set even when nothing is written below, so the configuration in memory names the URL in use.
  config.base_url = base_url;
  // Tests presence, not difference: once a key or an id is held, each call writes the file; with
  // neither, the call succeeds without writing.
  if (!config.api_key && !config.account_id) return {};
  return config::write_config(config_path, config);
}

void mask_account(json::Value* account) {
  // The printed copy shows a handed-out key only as its preview; the file keeps it whole.
  if (account == nullptr) return;
  if (json::Value* key = account->find("api_key")) {
    if (json::Value* token = key->find("token"); token != nullptr && token->is_string()) {
      *token = json::Value(output::preview_api_key(token->as_string()));
    }
  }
}

json::Value masked(json::Value reply) {
  mask_account(reply.find("account"));
  return reply;
}

util::Result<json::Document> account_status(Context& context) {
  // Also guards the dereference of the key in the call below.
  if (!context.config.api_key) {
    return util::Error{
        "no stored api key; run `tervalin watch request`, `tervalin qa request`, or "
        "`tervalin auth import-key` first"};
  }
  auto reply = client::get_json_with_api_key(context.base_url, kAccount.path,
                                             *context.config.api_key, context.transport);
  if (!reply) return std::move(reply).error();
  // A status query can therefore rewrite the configuration file too.
  return handle_reply(context, std::move(*reply));
}

// Needs no stored key, unlike account_status; a token handed out in the reply is stored and lets a
// later account_status pass its check.
util::Result<json::Document> watch_request(Context& context, const cli::WatchRequestArgs& args) {
  auto reply = client::post_json_with_api_key(context.base_url, kWatchStart.path, watch_body(args),
                                              context.config.api_key, context.transport);
  if (!reply) return std::move(reply).error();
  return handle_reply(context, std::move(*reply));
}

util::Result<json::Document> qa_request(Context& context, const cli::QaRequestArgs& args) {
  auto reply = client::post_json_with_api_key(context.base_url, kQaStart.path, qa_body(args),
                                              context.config.api_key, context.transport);
  if (!reply) return std::move(reply).error();
  return handle_reply(context, std::move(*reply));
}

}  // namespace service
