// libFuzzer target: the command line as any argument vector (words separated by NUL bytes,
// environment from the first word when it starts with "ENV:"). Every outcome is a record, help
// or version with status 0 on stdout, or a usage error (or help) with status 2 on stderr.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/grammar.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t k = 0; k < size; ++k) {
    if (data[k] == 0) {
      words.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[k]));
    }
  }
  words.push_back(current);
  std::optional<std::string> base_url;
  std::optional<std::string> config;
  if (!words.empty() && words[0].rfind("ENV:", 0) == 0) {
    const std::string spec = words[0].substr(4);
    if (spec.find('b') != std::string::npos) base_url = spec;
    if (spec.find('c') != std::string::npos)
      config = spec.find('e') != std::string::npos ? "" : "c.json";
    words.erase(words.begin());
  }
  const util::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "TERVALIN_BASE_URL") return base_url;
    if (name == "TERVALIN_CONFIG_PATH") return config;
    return std::nullopt;
  };
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto outcome = cli::parse(cli::grammar(), views, "tervalin", env);
  if (auto* exit = std::get_if<cli::Exit>(&outcome)) {
    const std::string text = exit->text.render(false);
    if (exit->status == 0) {
      if (exit->to_stderr || text.empty()) std::abort();
    } else if (exit->status == 2) {
      if (!exit->to_stderr) std::abort();
      const bool error =
          text.rfind("error: ", 0) == 0 &&
          text.find("\n\nFor more information, try '--help'.\n") != std::string::npos;
      const bool help =
          text.find("Usage: ") != std::string::npos && text.find("error:") == std::string::npos;
      if (!error && !help) std::abort();
      // Plain output adds no escape sequence of its own (a typed word may hold one).
      bool typed_escape = false;
      for (const auto& word : words)
        typed_escape = typed_escape || word.find('\x1b') != std::string::npos;
      if (!typed_escape && text.find('\x1b') != std::string::npos) std::abort();
    } else {
      std::abort();
    }
    return 0;
  }
  if (!cli::extract(std::get<cli::Matches>(outcome))) std::abort();
  return 0;
}
