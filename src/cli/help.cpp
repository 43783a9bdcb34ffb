/*
 * Builds help pages, usage lines and usage errors as Styled text from the command table, so a new
 * table row shows up without changes here. help_page gathers rows for commands, arguments and
 * options, and add_rows aligns each section by itself. A path ending in "help" stands for the help
 * command, which is no table entry and is handled separately. Nothing is printed; the text goes
 * back to the caller.
 */
#include "cli/help.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace cli {

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

std::string joined(std::span<const std::string_view> names) {
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// Help pages: "name  details" rows aligned on the longest name.
struct Row {
  Styled name;
  // Length of the text in `name`, kept by hand because `name` also carries styling. Whoever fills
  // the row must count indentation and punctuation too, or the details column shifts.
  std::size_t width = 0;
  Styled details;
};

void add_rows(Styled& out, std::string_view heading, const std::vector<Row>& rows) {
  // An empty section leaves no trace, not even its heading, so callers needn't test first.
  if (rows.empty()) return;
  out.add("\n");
  out.add(heading, Style::Header).add("\n");
  std::size_t widest = 0;
  for (const Row& row : rows) widest = std::max(widest, row.width);
  for (const Row& row : rows) {
    out.add(row.name);
    if (!row.details.empty()) {
      // Pads to two spaces past the widest name: with widest 20 and width 14, eight spaces put the
      // details at column 22. Rows without details get no trailing spaces.
      out.add(std::string(widest - row.width + 2, ' '));
      out.add(row.details);
    }
    out.add("\n");
  }
}

Row option_row(const OptionSpec& option, const util::EnvLookup& env) {
  Row row;
  const std::string long_name = "--" + std::string(option.name);
  const std::string value =
      option.type == ValueType::Flag ? "" : " <" + std::string(option.value_name) + ">";
  row.name.add("      ").add(long_name, Style::Literal).add(value);
  // The six leading spaces take the place of "  -h, " in flag_row, so long names line up. For
  // --url <URL> the width is 6 + 5 + 6 = 17.
  row.width = 6 + long_name.size() + value.size();
  auto add_detail = [&row](const std::string& text) {
    if (!row.details.empty()) row.details.add(" ");
    row.details.add(text);
  };
  if (!option.help.empty()) add_detail(std::string(option.help));
  if (!option.env.empty()) {
    const auto current = env(option.env);
    add_detail("[env: " + std::string(option.env) + "=");
    // The variable's value comes from outside the program, so it is converted to valid UTF-8 and
    // added as input rather than as plain text. An unset variable shows as "[env: NAME=]".
    if (current) row.details.add_input(util::to_utf8_lossy(*current));
    row.details.add("]");
  }
  if (option.default_text) add_detail("[default: " + std::string(*option.default_text) + "]");
  if (!option.choices.empty()) add_detail("[possible values: " + joined(option.choices) + "]");
  return row;
}

Row flag_row(std::string_view short_name, std::string_view long_name, std::string_view about) {
  Row row;
  row.name.add("  ").add(short_name, Style::Literal).add(", ").add(long_name, Style::Literal);
  // The 4 counts two leading spaces and the ", " between the names: -h, --help gives 4 + 2 + 6 =
  // 12.
  row.width = 4 + short_name.size() + long_name.size();
  row.details.add(about);
  return row;
}

}  // namespace

std::string command_line_text(std::string_view program, std::span<const std::string_view> path) {
  std::string text(program);
  for (const std::string_view name : path) {
    text += ' ';
    text += name;
  }
  return text;
}

Styled usage_line(const CommandSpec& root, std::span<const std::string_view> path,
                  std::string_view program) {
  Styled line;
  line.add("Usage:", Style::Header).add(" ");
  const bool help_path = !path.empty() && path.back() == "help";
  // For the path auth help, the lookup uses auth alone, while the printed line keeps the full
  // path.
  const auto command_path = help_path ? path.first(path.size() - 1) : path;
  const CommandSpec* spec = command_at(root, command_path);
  line.add_input(command_line_text(program, path), Style::Literal);
  // A path that matches no command takes this form too, so `spec` is never null below.
  if (help_path || spec == nullptr) {
    line.add(" [COMMAND]...");
    return line;
  }
  line.add(" [OPTIONS]");
  if (!spec->subcommands.empty()) {
    line.add(" <COMMAND>");
    return line;
  }
  // Options that aren't required stay covered by [OPTIONS]. For watch request the line reads:
  // Usage: tervalin watch request [OPTIONS] --url <URL>.
  for (const OptionSpec* option : options_of(root, *spec)) {
    if (!option->required) continue;
    line.add(" ").add("--" + std::string(option->name), Style::Literal);
    line.add(" <" + std::string(option->value_name) + ">");
  }
  for (const PositionalSpec& positional : spec->positionals) {
    const std::string name(positional.value_name);
    line.add(positional.required ? " <" + name + ">" : " [" + name + "]");
  }
  return line;
}

Styled help_page(const CommandSpec& root, std::span<const std::string_view> path,
                 std::string_view program, const util::EnvLookup& env) {
  Styled page;
  const bool help_path = !path.empty() && path.back() == "help";
  // Null for a help path and also when the lookup finds nothing. Both get the short page below,
  // but only the help path gets the introductory sentence.
  const CommandSpec* spec = help_path ? nullptr : command_at(root, path);
  if (help_path) {
    page.add(kHelpAbout).add("\n\n");
  } else if (spec != nullptr && !spec->about.empty()) {
    page.add(spec->about).add("\n\n");
  }
  page.add(usage_line(root, path, program)).add("\n");
  if (spec == nullptr) {
    Row row;
    row.name.add("  [COMMAND]...");
    row.width = 14;
    row.details.add("Print help for the subcommand(s)");
    add_rows(page, "Arguments:", {row});
    return page;
  }
  std::vector<Row> commands;
  for (const CommandSpec& sub : spec->subcommands) {
    Row row;
    row.name.add("  ").add(sub.name, Style::Literal);
    row.width = 2 + sub.name.size();
    commands.push_back(std::move(row));
  }
  // The help command isn't in the table, so its row is added by hand, and only where there are
  // subcommands to ask about.
  if (!spec->subcommands.empty()) {
    Row row;
    row.name.add("  ").add("help", Style::Literal);
    row.width = 6;
    row.details.add(kHelpAbout);
    commands.push_back(std::move(row));
  }
  add_rows(page, "Commands:", commands);
  std::vector<Row> arguments;
  for (const PositionalSpec& positional : spec->positionals) {
    Row row;
    const std::string name(positional.value_name);
    row.name.add(positional.required ? "  <" + name + ">" : "  [" + name + "]");
    // Two spaces of indentation plus two brackets: TOKEN gives 4 + 5 = 9.
    row.width = 4 + name.size();
    arguments.push_back(std::move(row));
  }
  add_rows(page, "Arguments:", arguments);
  std::vector<Row> options;
  for (const OptionSpec* option : options_of(root, *spec))
    options.push_back(option_row(*option, env));
  options.push_back(flag_row("-h", "--help", "Print help"));
  // Compares addresses, not contents, so the version row depends on command_at returning the very
  // object passed as `root`.
  if (spec == &root && !root.version.empty()) {
    options.push_back(flag_row("-V", "--version", "Print version"));
  }
  add_rows(page, "Options:", options);
  return page;
}

// `usage` is a finished usage line without its newline. An empty `tip` drops the whole tip
// paragraph, blank line included.
Styled usage_error(const Styled& message, const Styled& tip, const Styled& usage) {
  Styled out;
  out.add("error:", Style::Error).add(" ").add(message).add("\n");
  if (!tip.empty()) out.add("\n  ").add("tip:", Style::Valid).add(" ").add(tip).add("\n");
  out.add("\n").add(usage).add("\n");
  out.add("\nFor more information, try '").add("--help", Style::Literal).add("'.\n");
  return out;
}

}  // namespace cli
