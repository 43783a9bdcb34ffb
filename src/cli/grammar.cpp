/*
 * The constant tables in the lower half tie command names to options, help text and an extractor,
 * and the functions above them turn a matched level into typed records. parse_command_line gives
 * the tree to parse, which answers with an Exit or with Matches; extract then reads the globals
 * and calls the extractor that the deepest matched level points to. Id strings join the two
 * halves: an extractor must ask for exactly the id its table row declares, and the compiler
 * doesn't check this. Failures travel back as util::Error and become a usage error with status 2.
 */
#include "cli/grammar.hpp"

#include <cstdlib>

#include "cli/help.hpp"

namespace cli {

namespace {

// Reads the fields of one level, failing with the extraction messages.
class Fields {
 public:
  // Keeps a reference, not a copy, so the level must outlive this object.
  explicit Fields(const LevelMatch& level) : level_(level) {}

  // An argument with no match and one matched without values fail alike. The message names the id,
  // not what the user types: a missing --every is reported as interval_seconds.
  util::Result<std::string> required(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    if (match == nullptr || match->values.empty()) {
      return util::Error{"the following required argument was not provided: " + std::string(id)};
    }
    return match->values.front();
  }
  // Absence is not an error here. A value given as an empty string still counts as present,
  // because only the value list is tested for emptiness.
  std::optional<std::string> optional(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    if (match == nullptr || match->values.empty()) return std::nullopt;
    return match->values.front();
  }
  std::vector<std::string> all(std::string_view id) const {
    const ArgMatch* match = level_.find(id);
    return match == nullptr ? std::vector<std::string>() : match->values;
  }
  // The position of the value in `names` becomes the enumerator's number: a match at index 1
  // yields static_cast<Enum>(1). The array must therefore list the names in the enum's order,
  // starting from 0. Enum can't be deduced, so callers spell it out, while N comes from the array.
  template <class Enum, std::size_t N>
  util::Result<Enum> member(std::string_view id,
                            const std::array<std::string_view, N>& names) const {
    auto value = required(id);
    if (!value) return std::move(value).error();
    for (std::size_t k = 0; k < N; ++k) {
      if (names[k] == *value) return static_cast<Enum>(k);
    }
    // A value that is present but not in `names` ends here too, with the same message as an absent
    // one.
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

// Stops at the first failure in the order url, mode, interval, auth_mode, so one error is reported
// even when several fields are bad. The optional fields can't fail.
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
  // Text that parse_u64 rejects gets the message of an absent value, as in Fields::member.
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
  // Taken as a whole list: with no --path the record holds an empty vector rather than an error.
  args.paths = fields.all("paths");
  args.repo = fields.optional("repo");
  args.concern = fields.optional("concern");
  args.email = fields.optional("email");
  return args;
}

// The record is wrapped from the inside out: ImportKeyArgs in AuthCommand::ImportKey, that in
// AuthCommand, that in Command::Auth. The other extractors nest their alternatives the same way.
util::Result<Command> import_key(const LevelMatch& level) {
  const Fields fields(level);
  auto token = fields.required("token");
  if (!token) return std::move(token).error();
  return Command{Command::Auth{AuthCommand{
      AuthCommand::ImportKey{ImportKeyArgs{std::move(*token), fields.optional("account_id")}}}}};
}

// Needs nothing from the level, but takes it so that its signature fits the `extract` pointer
// shared by the table rows.
util::Result<Command> show(const LevelMatch&) {
  return Command{Command::Auth{AuthCommand{AuthCommand::Show{}}}};
}

util::Result<Command> clear(const LevelMatch&) {
  return Command{Command::Auth{AuthCommand{AuthCommand::Clear{}}}};
}

util::Result<Command> status(const LevelMatch&) {
  return Command{Command::Account{AccountCommand{AccountCommand::Status{}}}};
}

util::Result<Command> watch_request(const LevelMatch& level) {
  // The temporary Fields lives until the end of this full expression, which covers the whole call;
  // the returned records own their strings.
  auto args = watch_args(Fields(level));
  if (!args) return std::move(args).error();
  return Command{Command::Watch{WatchCommand{WatchCommand::Request{std::move(*args)}}}};
}

util::Result<Command> qa_request(const LevelMatch& level) {
  auto args = qa_args(Fields(level));
  if (!args) return std::move(args).error();
  return Command{Command::Qa{QaCommand{QaCommand::Request{std::move(*args)}}}};
}

// The table. Adding a command is one row here (with its extractor above) and its operation.

constexpr OptionSpec text(std::string_view id, std::string_view name, std::string_view value_name) {
  return OptionSpec{.id = id, .name = name, .value_name = value_name};
}

// Pass the same array that the extractor gives to Fields::member, so that the listed choices and
// the enum conversion stay in step. `fallback` must be spelled as in `names`, such as "http";
// nothing here checks it.
template <std::size_t N>
constexpr OptionSpec choice(std::string_view id, std::string_view name, std::string_view value_name,
                            const std::array<std::string_view, N>& names,
                            std::string_view fallback) {
  return OptionSpec{.id = id,
                    .name = name,
                    .value_name = value_name,
                    .type = ValueType::Choice,
                    .choices = names,
                    .default_text = fallback};
}

// extract reads these two through Matches::global rather than from the command's own level.
// base_url has a default and is treated as mandatory there; config has none and may stay unset.
constexpr OptionSpec kGlobalOptions[] = {
    {.id = "base_url",
     .name = "base-url",
     .value_name = "BASE_URL",
     .default_text = kDefaultBaseUrl,
     .env = "TERVALIN_BASE_URL",
     .global = true},
    {.id = "config",
     .name = "config",
     .value_name = "CONFIG",
     .type = ValueType::Path,
     .env = "TERVALIN_CONFIG_PATH",
     .global = true},
};

constexpr PositionalSpec kImportKeyPositionals[] = {
    {.id = "token", .value_name = "TOKEN", .required = true}};
constexpr OptionSpec kImportKeyOptions[] = {text("account_id", "account-id", "ACCOUNT_ID")};

constexpr CommandSpec kAuthCommands[] = {
    {.name = "import-key",
     .summary = "Stores the API key TOKEN (and the account id, when given) with the base URL in "
                "use.",
     .options = kImportKeyOptions,
     .positionals = kImportKeyPositionals,
     .extract = &import_key},
    {.name = "show",
     .summary = "Prints the stored configuration, the API key only as its preview. Never "
                "contacts the service.",
     .extract = &show},
    {.name = "clear", .summary = "Removes the configuration file.", .extract = &clear},
};

constexpr CommandSpec kAccountCommands[] = {
    {.name = "status",
     .summary = "Shows the account's status. Needs a stored API key.",
     .extract = &status},
};

// Id and name differ for the interval: --every fills interval_seconds. Only url is marked
// required, so it is the one option that usage_line spells out for this command.
constexpr OptionSpec kWatchRequestOptions[] = {
    {.id = "url", .name = "url", .value_name = "URL", .required = true},
    choice("mode", "mode", "MODE", kWatchModeNames, "http"),
    {.id = "interval_seconds",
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

constexpr CommandSpec kWatchCommands[] = {
    {.name = "request",
     .summary = "Requests a page watch. Sends the stored API key when there is one; credentials "
                "in the reply are stored.",
     .options = kWatchRequestOptions,
     .extract = &watch_request},
};

// The user types the singular --path, repeatably, and the extractor collects the values under the
// plural id.
constexpr OptionSpec kQaRequestOptions[] = {
    {.id = "site", .name = "site", .value_name = "SITE", .required = true},
    choice("focus", "focus", "FOCUS", kQaFocusNames, "visual"),
    choice("cadence", "cadence", "CADENCE", kQaCadenceNames, "one-time"),
    {.id = "paths", .name = "path", .value_name = "PATHS", .repeatable = true},
    text("repo", "repo", "REPO"),
    text("concern", "concern", "CONCERN"),
    text("email", "email", "EMAIL"),
};

constexpr CommandSpec kQaCommands[] = {
    {.name = "request",
     .summary = "Requests a site QA run. Sends the stored API key when there is one; "
                "credentials in the reply are stored.",
     .options = kQaRequestOptions,
     .extract = &qa_request},
};

// Groups have no extractor. extract takes that as a sign that the line stopped too early, so
// `tervalin watch` alone can't become a command.
constexpr CommandSpec kGroups[] = {
    {.name = "auth", .subcommands = kAuthCommands},
    {.name = "account", .subcommands = kAccountCommands},
    {.name = "watch", .subcommands = kWatchCommands},
    {.name = "qa", .subcommands = kQaCommands},
};

constexpr CommandSpec kRoot{.name = kProgram,
                            .about =
                                "Thin command-line client for the hosted tervalin service: "
                                "page watches and site QA runs.",
                            .options = kGlobalOptions,
                            .subcommands = kGroups,
                            .version = kVersion};

}  // namespace

// Returns the one static object by reference. help_page recognises the root by its address, so
// callers should pass this reference on instead of a copy.
const CommandSpec& grammar() {
  return kRoot;
}

util::Result<Cli> extract(const Matches& matches) {
  Cli cli;
  // Checked before the levels, so a missing base URL is reported ahead of a missing subcommand.
  const ArgMatch* base_url = matches.global("base_url");
  if (base_url == nullptr || base_url->values.empty()) {
    return util::Error{"the following required argument was not provided: base_url"};
  }
  cli.base_url = base_url->values.front();
  if (const ArgMatch* config = matches.global("config");
      config != nullptr && !config->values.empty()) {
    cli.config = config->values.front();
  }
  if (matches.levels.empty()) return missing_subcommand();
  const LevelMatch& last = matches.levels.back();
  // No extractor means the level can't run by itself. With subcommands below it the line is
  // incomplete; without any, the row describes no operation and its name is reported as
  // unrecognized.
  if (last.command->extract == nullptr) {
    if (!last.command->subcommands.empty()) return missing_subcommand();
    return unknown_subcommand(last.command->name);
  }
  // The extractor sees just the deepest level, which is why the globals had to be stored in `cli`
  // beforehand.
  auto command = last.command->extract(last);
  if (!command) return std::move(command).error();
  cli.command = std::move(*command);
  return cli;
}

std::variant<Cli, Exit> parse_command_line(int argc, const char* const* argv,
                                           const util::EnvLookup& env) {
  const CommandSpec& root = grammar();
  // With argc 0 there is no usable argv[0], so an empty name is passed along with the fallback
  // kProgram.
  const std::string program = program_name(argc > 0 ? argv[0] : "", kProgram);
  std::vector<std::string_view> words;
  // The guard matters for argc 0, where argc - 1 is -1 and the cast would ask for an enormous
  // capacity. For `tervalin auth show`, argc is 3 and two words are reserved. The words are views
  // into argv, which must stay alive while they are used.
  words.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int k = 1; k < argc; ++k) words.emplace_back(argv[k]);
  auto outcome = parse(root, words, program, env);
  if (auto* exit = std::get_if<Exit>(&outcome)) return std::move(*exit);
  auto cli = extract(std::get<Matches>(outcome));
  if (!cli) {
    // The empty Styled leaves out the tip, and the empty path gives the root's usage line,
    // whichever subcommand was being read.
    return Exit{
        2, true,
        usage_error(Styled().add(cli.error().message), Styled(), usage_line(root, {}, program))};
  }
  return std::move(*cli);
}

}  // namespace cli
