// The three remote operations: the request body, the call through the transport, and what a
// reply changes in the stored configuration. Each returns the document to print, the key
// already masked; none prints.
#pragma once

#include <string>
#include <string_view>

#include "cli/records.hpp"
#include "config.hpp"
#include "json/document.hpp"
#include "util/result.hpp"

namespace http {
struct Settings;
}

namespace service {

// An endpoint of the service, as the operations below call it.
struct Endpoint {
  std::string_view method;
  std::string_view path;
};
inline constexpr Endpoint kAccount{"GET", "/watch/api/account"};
inline constexpr Endpoint kWatchStart{"POST", "/watch/api/start"};
inline constexpr Endpoint kQaStart{"POST", "/qa/api/start"};
inline constexpr Endpoint kEndpoints[] = {kAccount, kWatchStart, kQaStart};

// The stored configuration and where it lives, as `run` loaded them, and the transport's
// settings (the program's own limits and roots, with the process's proxy variables).
struct Context {
  std::string base_url;
  std::string config_path;
  config::StoredConfig& config;
  const http::Settings& transport;
};

// GET /watch/api/account with the stored key; fails without a request when none is stored.
util::Result<json::Document> account_status(Context& context);
// POST /watch/api/start with the eight-member body, and the stored key when there is one.
util::Result<json::Document> watch_request(Context& context, const cli::WatchRequestArgs& args);
// POST /qa/api/start with the seven-member body, and the stored key when there is one.
util::Result<json::Document> qa_request(Context& context, const cli::QaRequestArgs& args);

// The request bodies, with absent options as null members and wire values for the value sets.
json::Value watch_body(const cli::WatchRequestArgs& args);
json::Value qa_body(const cli::QaRequestArgs& args);

// Copies account.account_id and account.api_key.token into the configuration when they are
// strings; anything else leaves the stored values as they were.
void update_stored_account_from_payload(config::StoredConfig& config, const json::Value& payload);
// The same from the reply's "account" member (nullptr when it has none).
void update_stored_account(config::StoredConfig& config, const json::Value* account);

// Sets the stored base URL to the one in use, then saves when a key or an account id is held.
util::Result<void> store_if_changed(const std::string& config_path, const std::string& base_url,
                                    config::StoredConfig& config);

// The reply as it may be shown: a handed-out key (account.api_key.token) only as its preview.
json::Value masked(json::Value reply);
// The same for the reply's "account" member (nullptr when it has none), in place.
void mask_account(json::Value* account);

}  // namespace service
