#include "run.hpp"

#include <type_traits>

#include "config.hpp"
#include "json/value.hpp"
#include "output.hpp"
#include "service.hpp"

namespace run {

namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

util::Result<void> import_key(const std::string& base_url, const std::string& path,
                              config::StoredConfig& stored, const cli::ImportKeyArgs& args) {
  stored.base_url = base_url;
  stored.api_key = args.token;
  if (args.account_id) stored.account_id = args.account_id;
  if (auto saved = config::write_config(path, stored); !saved) return saved;
  json::Value result = json::Value::object(5);
  result.set("account_id", json::text_or_null(stored.account_id));
  result.set("authenticated", stored.api_key.has_value());
  result.set("base_url", json::text_or_null(stored.base_url));
  result.set("config_path", config::path_text(path));
  result.set("ok", true);
  return output::print_json(result);
}

util::Result<void> show(const std::string& path, const config::StoredConfig& stored) {
  auto text = output::render_stored_config(stored, config::path_text(path));
  if (!text) return std::move(text).error();
  return output::print_text(*text);
}

util::Result<void> clear(const std::string& path) {
  if (auto cleared = config::clear_config(path); !cleared) return cleared;
  json::Value result = json::Value::object(3);
  result.set("cleared", true);
  result.set("config_path", config::path_text(path));
  result.set("ok", true);
  return output::print_json(result);
}

}  // namespace

util::Result<void> run(cli::Cli cli) {
  auto path = config::resolve_config_path(cli.config);
  if (!path) return std::move(path).error();
  // Loaded before the command is looked at: a broken file stops every command, clear included.
  auto stored = config::read_config(*path);
  if (!stored) return std::move(stored).error();
  const std::string& base_url = cli.base_url;
  service::Context remote{cli.base_url, *path, *stored};

  return std::visit(
      Overloaded{
          [&](const cli::Command::Auth& auth) {
            return std::visit(
                Overloaded{
                    [&](const cli::AuthCommand::ImportKey& c) {
                      return import_key(base_url, *path, *stored, c.args);
                    },
                    [&](const cli::AuthCommand::Show&) { return show(*path, *stored); },
                    [&](const cli::AuthCommand::Clear&) { return clear(*path); },
                },
                auth.command.command);
          },
          [&](const cli::Command::Account&) { return service::account_status(remote); },
          [&](const cli::Command::Watch& watch) {
            const auto& request = std::get<cli::WatchCommand::Request>(watch.command.command);
            return service::watch_request(remote, request.args);
          },
          [&](const cli::Command::Qa& qa) {
            const auto& request = std::get<cli::QaCommand::Request>(qa.command.command);
            return service::qa_request(remote, request.args);
          },
      },
      cli.command.command);
}

}  // namespace run
