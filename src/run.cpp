#include "run.hpp"

#include <type_traits>

#include "config.hpp"
#include "json/document.hpp"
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

json::Value import_key(const std::string& base_url, const std::string& path,
                       config::StoredConfig& stored, const cli::ImportKeyArgs& args,
                       util::Result<void>& saved) {
  stored.base_url = base_url;
  stored.api_key = args.token;
  if (args.account_id) stored.account_id = args.account_id;
  saved = config::write_config(path, stored);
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

// The local auth commands: the configuration's own operations, and the document to print.
util::Result<json::Document> auth(const cli::AuthCommand& command, const std::string& base_url,
                                  const std::string& path, config::StoredConfig& stored) {
  return std::visit(
      Overloaded{
          [&](const cli::AuthCommand::ImportKey& c) -> util::Result<json::Document> {
            util::Result<void> saved;
            json::Value result = import_key(base_url, path, stored, c.args, saved);
            if (!saved) return std::move(saved).error();
            return json::Document(std::move(result));
          },
          [&](const cli::AuthCommand::Show&) -> util::Result<json::Document> {
            return json::Document(output::render_stored_config(stored, config::path_text(path)));
          },
          [&](const cli::AuthCommand::Clear&) -> util::Result<json::Document> {
            if (auto removed = config::clear_config(path); !removed)
              return std::move(removed).error();
            return json::Document(cleared(path));
          },
      },
      command.command);
}

}  // namespace

util::Result<json::Document> execute(const cli::Cli& cli, const Inputs& inputs) {
  auto path = config::resolve_config_path(cli.config, inputs.process.env);
  if (!path) return std::move(path).error();
  // Loaded before the command is looked at: a broken file stops every command, clear included.
  auto stored = config::read_config(*path);
  if (!stored) return std::move(stored).error();
  http::Settings transport = inputs.transport;
  transport.env = inputs.process.env;
  service::Context remote{cli.base_url, *path, *stored, transport};
  return std::visit(
      Overloaded{
          [&](const cli::Command::Auth& c) {
            return auth(c.command, cli.base_url, *path, *stored);
          },
          [&](const cli::Command::Account&) { return service::account_status(remote); },
          [&](const cli::Command::Watch& c) {
            return service::watch_request(
                remote, std::get<cli::WatchCommand::Request>(c.command.command).args);
          },
          [&](const cli::Command::Qa& c) {
            return service::qa_request(remote,
                                       std::get<cli::QaCommand::Request>(c.command.command).args);
          },
      },
      cli.command.command);
}

util::Result<json::Document> run(const cli::Cli& cli, const Inputs& inputs) {
  auto document = execute(cli, inputs);
  if (!document) return document;
  if (auto printed = output::print_json(document->root(), inputs.process.stdout_terminal);
      !printed) {
    return std::move(printed).error();
  }
  return document;
}

}  // namespace run
