#include "cli/grammar.hpp"

#include "cli/help.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace cli {

namespace {

OptionSpec text(std::string_view id, std::string_view name, std::string_view value_name) {
  return OptionSpec{.id = id, .name = name, .value_name = value_name};
}

template <std::size_t N>
OptionSpec choice(std::string_view id, std::string_view name, std::string_view value_name,
                  const std::array<std::string_view, N>& names, std::string_view fallback) {
  return OptionSpec{.id = id,
                    .name = name,
                    .value_name = value_name,
                    .type = ValueType::Choice,
                    .choices = {names.begin(), names.end()},
                    .default_text = std::string(fallback)};
}

std::vector<OptionSpec> global_options() {
  return {
      OptionSpec{.id = "base_url",
                 .name = "base-url",
                 .value_name = "BASE_URL",
                 .default_text = std::string(kDefaultBaseUrl),
                 .env = "TERVALIN_BASE_URL",
                 .global = true},
      OptionSpec{.id = "config",
                 .name = "config",
                 .value_name = "CONFIG",
                 .type = ValueType::Path,
                 .env = "TERVALIN_CONFIG_PATH",
                 .global = true},
  };
}

CommandSpec auth_command() {
  CommandSpec import_key{.name = "import-key"};
  import_key.positionals = {PositionalSpec{.id = "token", .value_name = "TOKEN", .required = true}};
  import_key.options = {text("account_id", "account-id", "ACCOUNT_ID")};
  CommandSpec auth{.name = "auth"};
  auth.subcommands = {std::move(import_key), CommandSpec{.name = "show"},
                      CommandSpec{.name = "clear"}};
  return auth;
}

CommandSpec watch_command() {
  CommandSpec request{.name = "request"};
  OptionSpec url = text("url", "url", "URL");
  url.required = true;
  request.options = {
      url,
      choice("mode", "mode", "MODE", kWatchModeNames, "http"),
      OptionSpec{.id = "interval_seconds",
                 .name = "every",
                 .value_name = "INTERVAL_SECONDS",
                 .type = ValueType::Unsigned,
                 .default_text = "60"},
      text("expect", "expect", "EXPECT"),
      text("webhook", "webhook", "WEBHOOK"),
      text("name", "name", "NAME"),
      text("email", "email", "EMAIL"),
      choice("auth_mode", "auth-mode", "AUTH_MODE", kAuthModeNames, "api-key-only"),
  };
  CommandSpec watch{.name = "watch"};
  watch.subcommands = {std::move(request)};
  return watch;
}

CommandSpec qa_command() {
  CommandSpec request{.name = "request"};
  OptionSpec site = text("site", "site", "SITE");
  site.required = true;
  OptionSpec paths = text("paths", "path", "PATHS");
  paths.repeatable = true;
  request.options = {
      site,
      choice("focus", "focus", "FOCUS", kQaFocusNames, "visual"),
      choice("cadence", "cadence", "CADENCE", kQaCadenceNames, "one-time"),
      paths,
      text("repo", "repo", "REPO"),
      text("concern", "concern", "CONCERN"),
      text("email", "email", "EMAIL"),
  };
  CommandSpec qa{.name = "qa"};
  qa.subcommands = {std::move(request)};
  return qa;
}

CommandSpec build_grammar() {
  CommandSpec root{.name = kProgram,
                   .about =
                       "Thin command-line client for the hosted tervalin service: page "
                       "watches and site QA runs.",
                   .version = kVersion};
  root.options = global_options();
  CommandSpec account{.name = "account"};
  account.subcommands = {CommandSpec{.name = "status"}};
  root.subcommands = {auth_command(), std::move(account), watch_command(), qa_command()};
  return root;
}

// Reads the fields of one level, failing with the extraction messages.
class Fields {
 public:
  explicit Fields(const LevelMatch& level) : level_(level) {}

  util::Result<std::string> required(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    if (match == nullptr || match->values.empty()) {
      return util::Error{"the following required argument was not provided: " + std::string(id)};
    }
    return match->values.front();
  }
  std::optional<std::string> optional(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    if (match == nullptr || match->values.empty()) return std::nullopt;
    return match->values.front();
  }
  std::vector<std::string> all(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    return match == nullptr ? std::vector<std::string>() : match->values;
  }
  template <class Enum, std::size_t N>
  util::Result<Enum> member(std::string_view id,
                            const std::array<std::string_view, N>& names) const {
    auto value = required(id);
    if (!value) return std::move(value).error();
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == *value) return static_cast<Enum>(k);
    }
    return util::Error{"the following required argument was not provided: " + std::string(id)};
  }

 private:
  const LevelMatch& level_;
};

util::Error missing_subcommand() {
  return util::Error{"a subcommand is required but one was not provided"};
}

util::Error unknown_subcommand(std::string_view name) {
  return util::Error{"the subcommand '" + std::string(name) + "' wasn't recognized"};
}

util::Result<WatchRequestArgs> watch_args(const Fields& fields) {
  WatchRequestArgs args;
  auto url = fields.required("url");
  if (!url) return std::move(url).error();
  args.url = std::move(*url);
  auto mode = fields.member<WatchMode>("mode", kWatchModeNames);
  if (!mode) return std::move(mode).error();
  args.mode = *mode;
  auto interval = fields.required("interval_seconds");
  if (!interval) return std::move(interval).error();
  const auto seconds = parse_u64(*interval);
  if (!seconds) {
    return util::Error{"the following required argument was not provided: interval_seconds"};
  }
  args.interval_seconds = *seconds;
  args.expect = fields.optional("expect");
  args.webhook = fields.optional("webhook");
  args.name = fields.optional("name");
  args.email = fields.optional("email");
  auto auth_mode = fields.member<AuthMode>("auth_mode", kAuthModeNames);
  if (!auth_mode) return std::move(auth_mode).error();
  args.auth_mode = *auth_mode;
  return args;
}

util::Result<QaRequestArgs> qa_args(const Fields& fields) {
  QaRequestArgs args;
  auto site = fields.required("site");
  if (!site) return std::move(site).error();
  args.site = std::move(*site);
  auto focus = fields.member<QaFocus>("focus", kQaFocusNames);
  if (!focus) return std::move(focus).error();
  args.focus = *focus;
  auto cadence = fields.member<QaCadence>("cadence", kQaCadenceNames);
  if (!cadence) return std::move(cadence).error();
  args.cadence = *cadence;
  args.paths = fields.all("paths");
  args.repo = fields.optional("repo");
  args.concern = fields.optional("concern");
  args.email = fields.optional("email");
  return args;
}

util::Result<Command> command_of(const Matches& matches) {
  if (matches.levels.size() < 3) return missing_subcommand();
  const std::string_view group = matches.levels[1].command->name;
  const std::string_view name = matches.levels[2].command->name;
  const Fields fields(matches.levels[2]);
  if (group == "auth") {
    if (name == "import-key") {
      auto token = fields.required("token");
      if (!token) return std::move(token).error();
      return Command{Command::Auth{AuthCommand{AuthCommand::ImportKey{
          ImportKeyArgs{std::move(*token), fields.optional("account_id")}}}}};
    }
    if (name == "show") return Command{Command::Auth{AuthCommand{AuthCommand::Show{}}}};
    if (name == "clear") return Command{Command::Auth{AuthCommand{AuthCommand::Clear{}}}};
    return unknown_subcommand(name);
  }
  if (group == "account") {
    if (name == "status")
      return Command{Command::Account{AccountCommand{AccountCommand::Status{}}}};
    return unknown_subcommand(name);
  }
  if (group == "watch") {
    if (name != "request") return unknown_subcommand(name);
    auto args = watch_args(fields);
    if (!args) return std::move(args).error();
    return Command{Command::Watch{WatchCommand{WatchCommand::Request{std::move(*args)}}}};
  }
  if (group == "qa") {
    if (name != "request") return unknown_subcommand(name);
    auto args = qa_args(fields);
    if (!args) return std::move(args).error();
    return Command{Command::Qa{QaCommand{QaCommand::Request{std::move(*args)}}}};
  }
  return unknown_subcommand(group);
}

bool stream_is_colored(bool terminal) {
  const ColorEnv env{std::getenv("NO_COLOR"), std::getenv("CLICOLOR_FORCE"),
                     std::getenv("CLICOLOR"), std::getenv("TERM"), std::getenv("CI")};
  return use_color(env, terminal);
}

[[noreturn]] void finish(const Exit& exit) {
  const int fd = exit.to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  const bool terminal = ::isatty(fd) == 1;
  const std::string text = exit.text.render(stream_is_colored(terminal), terminal);
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  // Help that cannot be written is a failure of its own; a usage error keeps its status.
  std::exit(written || exit.status != 0 ? exit.status : 1);
}

}  // namespace

const CommandSpec& grammar() {
  static const CommandSpec root = build_grammar();
  return root;
}

util::Result<Cli> extract(const Matches& matches) {
  Cli cli;
  const ArgMatch* base_url = matches.global("base_url");
  if (base_url == nullptr || base_url->values.empty()) {
    return util::Error{"the following required argument was not provided: base_url"};
  }
  cli.base_url = base_url->values.front();
  if (const ArgMatch* config = matches.global("config");
      config != nullptr && !config->values.empty()) {
    cli.config = config->values.front();
  }
  auto command = command_of(matches);
  if (!command) return std::move(command).error();
  cli.command = std::move(*command);
  return cli;
}

Cli parse_command_line(int argc, const char* const* argv) {
  const CommandSpec& root = grammar();
  // The environment is captured once, while the grammar is assembled.
  std::map<std::string, std::string, std::less<>> captured;
  for (const OptionSpec& option : root.options) {
    if (option.env.empty()) continue;
    if (const char* value = std::getenv(std::string(option.env).c_str())) {
      captured.emplace(std::string(option.env), value);
    }
  }
  const util::EnvLookup env = [&captured](std::string_view name) -> std::optional<std::string> {
    const auto it = captured.find(name);
    if (it == captured.end()) return std::nullopt;
    return it->second;
  };
  const std::string program = program_name(argc > 0 ? argv[0] : "", kProgram);
  std::vector<std::string> words;
  for (int k = 1; k < argc; ++k) words.emplace_back(argv[k]);
  auto outcome = parse(root, words, program, env);
  if (auto* exit = std::get_if<Exit>(&outcome)) finish(*exit);
  auto cli = extract(std::get<Matches>(outcome));
  if (!cli) {
    finish(Exit{
        2, true,
        usage_error(Styled().add(cli.error().message), Styled(), usage_line(root, {}, program))});
  }
  return std::move(*cli);
}

}  // namespace cli
