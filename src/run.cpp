#include "run.hpp"

#include <variant>

#include "config.hpp"
#include "http/settings.hpp"
#include "json/document.hpp"
#include "output.hpp"
#include "service.hpp"

namespace run {

namespace {

// What `auth import-key` prints once the key is saved.
json::Value imported(const std::string& path, const config::StoredConfig& stored) {
  json::Value result = json::Value::object(5);
  result.set("account_id", json::text_or_null(stored.account_id));
  result.set("authenticated", stored.api_key.has_value());
  result.set("base_url", json::text_or_null(stored.base_url));
  result.set("config_path", config::path_text(path));
  result.set("ok", true);
  return result;
}

json::Value cleared(const std::string& path) {
  json::Value result = json::Value::object(3);
  result.set("cleared", true);
  result.set("config_path", config::path_text(path));
  result.set("ok", true);
  return result;
}

// What a command leaf is carried out with: the configuration loaded from its path, and the
// service's context for the remote ones.
struct Context {
  const std::string& base_url;
  const std::string& path;
  config::StoredConfig& stored;
  service::Context remote;
};

using Outcome = util::Result<json::Document>;

// Each leaf of the command records, one function: the local auth commands with the
// configuration's own operations, the remote ones through `service`.
Outcome carry_out(const cli::AuthCommand::ImportKey& c, Context& x) {
  x.stored.base_url = x.base_url;
  x.stored.api_key = c.args.token;
  if (c.args.account_id) x.stored.account_id = c.args.account_id;
  if (auto saved = config::write_config(x.path, x.stored); !saved) return std::move(saved).error();
  return json::Document(imported(x.path, x.stored));
}

Outcome carry_out(const cli::AuthCommand::Show&, Context& x) {
  return json::Document(output::render_stored_config(x.stored, config::path_text(x.path)));
}

Outcome carry_out(const cli::AuthCommand::Clear&, Context& x) {
  if (auto removed = config::clear_config(x.path); !removed) return std::move(removed).error();
  return json::Document(cleared(x.path));
}

Outcome carry_out(const cli::AccountCommand::Status&, Context& x) {
  return service::account_status(x.remote);
}

Outcome carry_out(const cli::WatchCommand::Request& c, Context& x) {
  return service::watch_request(x.remote, c.args);
}

Outcome carry_out(const cli::QaCommand::Request& c, Context& x) {
  return service::qa_request(x.remote, c.args);
}

// A level of the records that is no leaf: a group (`command` holds the level below) or a
// choice (`command` is the variant of the leaves or groups), visited down to its leaf. Every
// alternative at every level goes through carry_out, so a leaf without its function above does
// not compile.
template <class Level>
requires requires(const Level& level) {
  level.command;
}
Outcome carry_out(const Level& level, Context& x) {
  if constexpr (requires { std::visit([](const auto&) {}, level.command); }) {
    return std::visit([&x](const auto& inner) { return carry_out(inner, x); }, level.command);
  } else {
    return carry_out(level.command, x);
  }
}

}  // namespace

util::Result<json::Document> execute(const cli::Cli& cli, const Inputs& inputs) {
  auto path = config::resolve_config_path(cli.config, inputs.process.env);
  if (!path) return std::move(path).error();
  // Loaded before the command is looked at: a broken file stops every command, clear included.
  auto stored = config::read_config(*path);
  if (!stored) return std::move(stored).error();
  const http::Settings transport = http::settings_of(inputs.tuning, inputs.process.env);
  Context context{cli.base_url, *path, *stored, {cli.base_url, *path, *stored, transport}};
  return carry_out(cli.command, context);
}

util::Result<json::Document> run(const cli::Cli& cli, const Inputs& inputs) {
  auto document = execute(cli, inputs);
  if (!document) return document;
  if (auto printed = output::print_document(*document, inputs.process.stdout_terminal); !printed) {
    return std::move(printed).error();
  }
  return document;
}

}  // namespace run
