// The command-line engine: words and a table of CommandSpecs in, the matches of each level or an
// Exit out (help, version, a usage error with its exact text); prints nothing.
//
// The file, in order:
//   the usage errors' texts (empty values, invalid UTF-8, unknown subcommands with hints)
//   class Engine: a level at a time (long and short options, positionals, stray words), values
//     checked against their OptionSpec, defaults and environment variables filled in, required
//     ones and subcommands asked for, `help COMMAND...`, globals taken from the levels below
//   the entry points: parse, program_name, parse_u64
#include "cli/parser.hpp"

#include <algorithm>
#include <utility>

#include "cli/help.hpp"
#include "cli/suggest.hpp"
#include "util/text.hpp"

namespace cli {

namespace {

void add_list(Styled& out, std::span<const std::string_view> names, Style style) {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out.add(", ");
    out.add(names[k], style);
  }
}

// The first character of a UTF-8 text (or its first byte when that is no character).
std::string_view first_character(std::string_view text) {
  if (text.empty()) return text;
  return text.substr(0, util::utf8_char_at(text).length);
}

// A usage error's message and its optional tip.
struct Problem {
  Styled message;
  Styled tip;
};

std::optional<Problem> check_value(const OptionSpec& option, const std::string& value);

Styled empty_value_message(const OptionSpec& option) {
  Styled message;
  message.add("a value is required for '")
      .add(arg_text(option), Style::Literal)
      .add("' but none was supplied");
  if (option.type == ValueType::Choice) {
    message.add("\n  [possible values: ");
    add_list(message, option.choices, Style::Valid);
    message.add("]");
  }
  return message;
}

Styled invalid_utf8_message() {
  return Styled().add("invalid UTF-8 was detected in one or more arguments");
}

// "unrecognized subcommand", with a tip naming every subcommand of `spec` (and "help") that
// looks like the word typed, least similar first.
Problem unrecognized_subcommand(const CommandSpec& spec, const std::string& shown) {
  std::vector<std::string> names;
  for (const CommandSpec& sub : spec.subcommands) names.emplace_back(sub.name);
  names.emplace_back("help");
  const auto similar = similar_names(shown, names);
  Problem problem;
  problem.message.add("unrecognized subcommand '").add_input(shown, Style::Invalid).add("'");
  if (similar.size() == 1) {
    problem.tip.add("a similar subcommand exists: '").add(similar[0], Style::Valid).add("'");
  } else if (similar.size() > 1) {
    problem.tip.add("some similar subcommands exist: ");
    for (std::size_t k = 0; k < similar.size(); ++k) {
      if (k > 0) problem.tip.add(", ");
      problem.tip.add("'").add(similar[k], Style::Valid).add("'");
    }
  }
  return problem;
}

class Engine {
 public:
  Engine(const CommandSpec& root, std::span<const std::string_view> words, std::string_view program,
         const util::EnvLookup& env)
      : root_(root), words_(words), program_(program), env_(env) {}

  std::variant<Matches, Exit> run() {
    matches_.levels.reserve(4);  // the deepest command line has three levels
    if (!parse_level(root_, {}, 0)) return std::move(*exit_);
    resolve_globals();
    return std::move(matches_);
  }

 private:
  struct Pending {
    const OptionSpec* option = nullptr;
    std::size_t index = 0;
    std::optional<std::string> value;
  };
  struct LevelState {
    std::size_t index = 0;
    std::vector<std::string_view> path;
    Pending pending;
  };

  LevelMatch& level(const LevelState& state) { return matches_.levels[state.index]; }

  bool parse_level(const CommandSpec& spec, std::vector<std::string_view> path, std::size_t pos);
  bool parse_long(const CommandSpec& spec, LevelState& state, std::string_view word);
  bool parse_short(const CommandSpec& spec, LevelState& state, std::string_view word);
  bool stray_word(const CommandSpec& spec, const LevelState& state, std::string_view word,
                  bool trailing);
  bool commit_pending(LevelState& state);
  bool commit(LevelState& state, std::size_t index, const std::string& value);
  bool finish_level(const CommandSpec& spec, LevelState& state, bool chose_subcommand);
  bool fill_unset(LevelState& state, bool leaf);
  bool missing_subcommand(const CommandSpec& spec, LevelState& state);
  bool check_required(const CommandSpec& spec, LevelState& state);
  bool help_command(const CommandSpec& spec, std::vector<std::string_view> path, std::size_t pos);
  void resolve_globals();

  bool exit_with(Exit exit) {
    exit_ = std::move(exit);
    return false;
  }
  bool fail(std::span<const std::string_view> path, const Styled& message,
            const Styled& tip = Styled()) {
    return exit_with(Exit{2, true, usage_error(message, tip, usage_line(root_, path, program_))});
  }
  bool show_help(std::span<const std::string_view> path, bool to_stderr) {
    return exit_with(Exit{to_stderr ? 2 : 0, to_stderr, help_page(root_, path, program_, env_)});
  }
  bool show_version() {
    Styled text;
    text.add(root_.name).add(" ").add(root_.version).add("\n");
    return exit_with(Exit{0, false, text});
  }

  const CommandSpec& root_;
  std::span<const std::string_view> words_;
  std::string_view program_;
  const util::EnvLookup& env_;
  Matches matches_;
  std::optional<Exit> exit_;
};

bool Engine::parse_level(const CommandSpec& spec, std::vector<std::string_view> path,
                         std::size_t pos) {
  LevelState state;
  state.index = matches_.levels.size();
  state.path = std::move(path);
  {
    LevelMatch match;
    match.command = &spec;
    match.option_specs = options_of(root_, spec);
    match.options.resize(match.option_specs.size());
    match.positionals.resize(spec.positionals.size());
    matches_.levels.push_back(std::move(match));
  }
  const bool has_subcommands = !spec.subcommands.empty();
  bool trailing = false;
  std::size_t next_positional = 0;
  for (; pos < words_.size(); ++pos) {
    const std::string_view word = words_[pos];
    if (!trailing) {
      // A subcommand name is taken as such wherever it stands, even after an option that
      // still waits for its value.
      if (has_subcommands) {
        if (word == "help") return help_command(spec, state.path, pos + 1);
        if (const CommandSpec* sub = find_subcommand(spec, word)) {
          auto sub_path = state.path;
          sub_path.push_back(sub->name);
          if (!parse_level(*sub, std::move(sub_path), pos + 1)) return false;
          return finish_level(spec, state, true);
        }
      }
      if (word == "--") {
        trailing = true;
        continue;
      }
      if (word.size() >= 2 && word[0] == '-') {
        const bool ok =
            word[1] == '-' ? parse_long(spec, state, word) : parse_short(spec, state, word);
        if (!ok) return false;
        continue;
      }
      if (state.pending.option != nullptr && !state.pending.value) {
        state.pending.value = word;
        continue;
      }
    }
    if (next_positional < spec.positionals.size()) {
      if (!commit_pending(state)) return false;
      if (!util::is_valid_utf8(word)) {
        return fail(state.path, invalid_utf8_message());
      }
      ArgMatch& match = level(state).positionals[next_positional++];
      match.values = {std::string(word)};
      match.source = Source::CommandLine;
      continue;
    }
    return stray_word(spec, state, word, trailing);
  }
  return finish_level(spec, state, false);
}

bool Engine::parse_long(const CommandSpec& spec, LevelState& state, std::string_view word) {
  const std::string_view body = word.substr(2);
  const auto equals = body.find('=');
  const std::string_view name = body.substr(0, equals);
  const bool attached = equals != std::string_view::npos;
  const bool is_root = &spec == &root_;
  const auto unexpected_value = [&] {
    return fail(state.path,
                Styled()
                    .add("unexpected value '")
                    .add_input(util::to_utf8_lossy(body.substr(equals + 1)), Style::Invalid)
                    .add("' for '")
                    .add("--" + std::string(name), Style::Literal)
                    .add("' found; no more were expected"));
  };
  if (name == "help" || (name == "version" && is_root && !root_.version.empty())) {
    if (attached) return unexpected_value();
    if (!commit_pending(state)) return false;
    return name == "help" ? show_help(state.path, false) : show_version();
  }
  const auto& specs = level(state).option_specs;
  for (std::size_t k = 0; k < specs.size(); ++k) {
    if (specs[k]->name != name) continue;
    if (!commit_pending(state)) return false;
    if (specs[k]->type == ValueType::Flag) {
      if (attached) return unexpected_value();
      return commit(state, k, "true");
    }
    if (attached) return commit(state, k, std::string(body.substr(equals + 1)));
    state.pending = Pending{specs[k], k, std::nullopt};
    return true;
  }
  std::vector<std::string> longs;
  longs.reserve(specs.size() + 2);
  for (const OptionSpec* option : specs) longs.emplace_back(option->name);
  longs.emplace_back("help");
  if (is_root && !root_.version.empty()) longs.emplace_back("version");
  const std::string typed = util::to_utf8_lossy(name);
  const auto similar = similar_names(typed, longs);
  Styled tip;
  if (!similar.empty()) {
    tip.add("a similar argument exists: '").add("--" + similar.back(), Style::Valid).add("'");
  }
  return fail(
      state.path,
      Styled().add("unexpected argument '").add_input("--" + typed, Style::Invalid).add("' found"),
      tip);
}

bool Engine::parse_short(const CommandSpec& spec, LevelState& state, std::string_view word) {
  const std::string_view letter = first_character(word.substr(1));
  if (letter == "h" || (letter == "V" && &spec == &root_ && !root_.version.empty())) {
    if (!commit_pending(state)) return false;
    return letter == "h" ? show_help(state.path, false) : show_version();
  }
  return fail(state.path, Styled()
                              .add("unexpected argument '")
                              .add_input("-" + util::to_utf8_lossy(letter), Style::Invalid)
                              .add("' found"));
}

bool Engine::stray_word(const CommandSpec& spec, const LevelState& state, std::string_view word,
                        bool trailing) {
  const std::string shown = util::to_utf8_lossy(word);
  if (spec.subcommands.empty()) {
    return fail(
        state.path,
        Styled().add("unexpected argument '").add_input(shown, Style::Invalid).add("' found"));
  }
  if (trailing && (word == "help" || find_subcommand(spec, word) != nullptr)) {
    return fail(state.path,
                Styled().add("unexpected argument '").add("--", Style::Invalid).add("' found"),
                Styled()
                    .add("subcommand '")
                    .add_input(shown, Style::Valid)
                    .add("' exists; to use it, remove the '")
                    .add("--", Style::Valid)
                    .add("' before it"));
  }
  const Problem problem = unrecognized_subcommand(spec, shown);
  return fail(state.path, problem.message, problem.tip);
}

// A value for `option`, typed or from the environment: nothing, or the usage error it makes.
std::optional<Problem> check_value(const OptionSpec& option, const std::string& value) {
  if (option.type == ValueType::Path) {
    if (value.empty()) return Problem{empty_value_message(option), {}};
    return std::nullopt;
  }
  if (!util::is_valid_utf8(value)) return Problem{invalid_utf8_message(), {}};
  if (option.type == ValueType::Choice) {
    if (std::find(option.choices.begin(), option.choices.end(), value) != option.choices.end()) {
      return std::nullopt;
    }
    Problem problem;
    problem.message.add("invalid value '")
        .add_input(value, Style::Invalid)
        .add("' for '")
        .add(arg_text(option), Style::Literal)
        .add("'\n  [possible values: ");
    add_list(problem.message, option.choices, Style::Valid);
    problem.message.add("]");
    const std::vector<std::string> names(option.choices.begin(), option.choices.end());
    // Case is the usual slip in a value, so it does not count against the likeness.
    const auto similar = similar_names(value, names, CaseRule::Ignore);
    if (!similar.empty()) {
      problem.tip.add("a similar value exists: '").add(similar.back(), Style::Valid).add("'");
    }
    return problem;
  }
  if (option.type == ValueType::Unsigned) {
    auto parsed = parse_u64(value);
    // Above the option's maximum reads as the overflow of a narrower integer type.
    if (parsed && *parsed > option.max)
      parsed = util::Error{"number too large to fit in target type"};
    if (!parsed) {
      Problem problem;
      problem.message.add("invalid value '")
          .add_input(value, Style::Invalid)
          .add("' for '")
          .add(arg_text(option), Style::Literal)
          .add("': " + parsed.error().message);
      return problem;
    }
  }
  return std::nullopt;
}

bool Engine::commit(LevelState& state, std::size_t index, const std::string& value) {
  const OptionSpec& option = *level(state).option_specs[index];
  ArgMatch& match = level(state).options[index];
  if (match.source == Source::CommandLine && !option.repeatable) {
    return fail(state.path, Styled()
                                .add("the argument '")
                                .add(arg_text(option), Style::Literal)
                                .add("' cannot be used multiple times"));
  }
  if (auto problem = check_value(option, value)) {
    return fail(state.path, problem->message, problem->tip);
  }
  match.values.push_back(value);
  match.source = Source::CommandLine;
  return true;
}

bool Engine::commit_pending(LevelState& state) {
  Pending pending = std::exchange(state.pending, Pending{});
  if (pending.option == nullptr) return true;
  if (!pending.value) return fail(state.path, empty_value_message(*pending.option));
  return commit(state, pending.index, *pending.value);
}

bool Engine::finish_level(const CommandSpec& spec, LevelState& state, bool chose_subcommand) {
  if (!commit_pending(state) || !fill_unset(state, !chose_subcommand)) return false;
  if (!spec.subcommands.empty() && !chose_subcommand) return missing_subcommand(spec, state);
  return check_required(spec, state);
}

// Options not given on the command line: from their environment variable, checked like typed
// values, else their default (the grammar's own text, which the grammar's tests check once
// rather than every run). A global option's variable is checked at every level where the option
// is not typed, since an empty TERVALIN_CONFIG_PATH is an error unless --config is given at each
// level; its default is filled at the last level only (which is finished first): at the levels
// above, a default could never win.
bool Engine::fill_unset(LevelState& state, bool leaf) {
  LevelMatch& match = level(state);
  for (const bool from_env : {true, false}) {
    for (std::size_t k = 0; k < match.option_specs.size(); ++k) {
      const OptionSpec& option = *match.option_specs[k];
      if (match.options[k].source != Source::None || (option.global && !leaf && !from_env)) {
        continue;
      }
      std::optional<std::string> value;
      if (from_env && !option.env.empty()) value = env_(option.env);
      if (!from_env && option.default_text) value = std::string(*option.default_text);
      if (!value) continue;
      if (from_env) {
        if (auto problem = check_value(option, *value)) {
          return fail(state.path, problem->message, problem->tip);
        }
      }
      match.options[k] = ArgMatch{{std::move(*value)}, from_env ? Source::Env : Source::Default};
    }
  }
  return true;
}

// A command with subcommands ended the line: its help, or an error when options were given.
bool Engine::missing_subcommand(const CommandSpec& spec, LevelState& state) {
  const LevelMatch& match = level(state);
  const bool given = std::any_of(match.options.begin(), match.options.end(), [](const ArgMatch& m) {
    return m.source == Source::CommandLine || m.source == Source::Env;
  });
  if (!given) return show_help(state.path, true);
  std::vector<std::string_view> names;
  for (const CommandSpec& sub : spec.subcommands) names.push_back(sub.name);
  names.push_back("help");
  Styled message;
  message.add("'")
      .add_input(command_line_text(program_, state.path), Style::Invalid)
      .add("' requires a subcommand but one was not provided\n  [subcommands: ");
  add_list(message, names, Style::Valid);
  message.add("]");
  return fail(state.path, message);
}

bool Engine::check_required(const CommandSpec& spec, LevelState& state) {
  const LevelMatch& match = level(state);
  std::vector<std::string> missing;
  for (std::size_t k = 0; k < match.option_specs.size(); ++k) {
    if (match.option_specs[k]->required && match.options[k].source == Source::None) {
      missing.push_back(arg_text(*match.option_specs[k]));
    }
  }
  for (std::size_t k = 0; k < spec.positionals.size(); ++k) {
    if (spec.positionals[k].required && match.positionals[k].source == Source::None) {
      missing.push_back(arg_text(spec.positionals[k]));
    }
  }
  if (missing.empty()) return true;
  Styled message;
  message.add("the following required arguments were not provided:");
  for (const std::string& arg : missing) message.add("\n  ").add(arg, Style::Valid);
  return fail(state.path, message);
}

bool Engine::help_command(const CommandSpec& spec, std::vector<std::string_view> path,
                          std::size_t pos) {
  const CommandSpec* current = &spec;
  for (; pos < words_.size(); ++pos) {
    const std::string_view word = words_[pos];
    if (const CommandSpec* sub = find_subcommand(*current, word)) {
      current = sub;
      path.push_back(sub->name);
      continue;
    }
    if (word == "help" && !current->subcommands.empty() && pos + 1 == words_.size()) {
      path.push_back("help");
      return show_help(path, false);
    }
    // The same error, hint included, as the word would give in place of `help`.
    if (!current->subcommands.empty()) {
      const Problem problem = unrecognized_subcommand(*current, util::to_utf8_lossy(word));
      return fail(path, problem.message, problem.tip);
    }
    return fail(path, Styled()
                          .add("unrecognized subcommand '")
                          .add_input(util::to_utf8_lossy(word), Style::Invalid)
                          .add("'"));
  }
  return show_help(path, false);
}

void Engine::resolve_globals() {
  matches_.globals.reserve(root_.options.size());
  for (const OptionSpec& option : root_.options) {
    if (!option.global) continue;
    ArgMatch chosen;
    for (const LevelMatch& match : matches_.levels) {
      const ArgMatch* here = match.find(option.id);
      // A deeper level wins unless what was chosen so far has the stronger source.
      if (here != nullptr && here->source >= chosen.source) chosen = *here;
    }
    matches_.globals.emplace_back(option.id, std::move(chosen));
  }
}

}  // namespace

bool accepts_value(const OptionSpec& option, const std::string& value) {
  return !check_value(option, value).has_value();
}

const ArgMatch* LevelMatch::find(std::string_view id) const {
  for (std::size_t k = 0; k < option_specs.size(); ++k) {
    if (option_specs[k]->id == id) return &options[k];
  }
  for (std::size_t k = 0; k < command->positionals.size() && k < positionals.size(); ++k) {
    if (command->positionals[k].id == id) return &positionals[k];
  }
  return nullptr;
}

const ArgMatch* Matches::global(std::string_view id) const {
  for (const auto& [name, match] : globals) {
    if (name == id) return &match;
  }
  return nullptr;
}

std::variant<Matches, Exit> parse(const CommandSpec& root, std::span<const std::string_view> words,
                                  std::string_view program, const util::EnvLookup& env) {
  return Engine(root, words, program, env).run();
}

std::string program_name(std::string_view argv0, std::string_view fallback) {
  const std::string_view name = util::base_name(argv0);
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::string(fallback);
  }
  return std::string(name);
}

util::Result<std::uint64_t> parse_u64(std::string_view text) {
  if (text.empty()) return util::Error{"cannot parse integer from empty string"};
  std::string_view digits = text;
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return util::Error{"invalid digit found in string"};
  }
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return util::Error{"invalid digit found in string"};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) {
      return util::Error{"number too large to fit in target type"};
    }
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace cli
