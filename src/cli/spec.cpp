/*
 * Looks up commands and options in the constant spec tables and spells arguments for messages.
 * Lookups return pointers into the tables that the caller passed, so those tables must outlive the
 * results. A path is resolved by repeating the one-level search from the root.
 */
#include "cli/spec.hpp"

namespace cli {

const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view name) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// The options a level accepts, in help order: its own, then the root's global ones.
std::vector<const OptionSpec*> options_of(const CommandSpec& root, const CommandSpec& spec) {
  std::vector<const OptionSpec*> options;
  options.reserve(spec.options.size() + (&spec == &root ? 0 : root.options.size()));
  for (const OptionSpec& option : spec.options) {
    // Levels are told apart by address, so a copy of the root counts as a lower level. The root
    // lists its options in full, global or not; a lower level skips its own options marked global.
    if (&spec == &root || !option.global) options.push_back(&option);
  }
  if (&spec != &root) {
    for (const OptionSpec& option : root.options) {
      if (option.global) options.push_back(&option);
    }
  }
  return options;
}

const CommandSpec* command_at(const CommandSpec& root, std::span<const std::string_view> path) {
  // An empty path gives the root itself.
  const CommandSpec* spec = &root;
  for (const std::string_view name : path) {
    spec = find_subcommand(*spec, name);
    if (spec == nullptr) return nullptr;
  }
  return spec;
}

std::string arg_text(const OptionSpec& option) {
  std::string text = "--";
  text += option.name;
  if (option.type == ValueType::Flag) return text;
  text += " <";
  text += option.value_name;
  text += '>';
  return text;
}

std::string arg_text(const PositionalSpec& positional) {
  return "<" + std::string(positional.value_name) + ">";
}

}  // namespace cli
