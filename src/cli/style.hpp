// Styled text (bold, colours) for help and usage errors, and the decision whether to colour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class Style : std::uint8_t { Plain, Header, Literal, Error, Invalid, Valid };

// Text with style spans. Rendering without colour gives exactly the styled rendering with its
// escape sequences removed, because both come from the same spans.
class Styled {
 public:
  Styled& add(std::string_view text, Style style = Style::Plain);
  // Adds text that echoes outside input (a word typed, an environment value, the program's
  // name): on a terminal its control characters, line feeds included, are shown as escapes.
  Styled& add_input(std::string_view text, Style style = Style::Plain);
  Styled& add(const Styled& other);
  // The text, with colour escapes when `color`; `terminal` makes echoed input harmless.
  std::string render(bool color, bool terminal = false) const;
  bool empty() const { return spans_.empty(); }

 private:
  struct Span {
    std::string text;
    Style style;
    bool input = false;
  };
  Styled& add_span(std::string_view text, Style style, bool input);
  std::vector<Span> spans_;
};

// The environment variables that decide colour; nullopt when one is not set.
struct ColorEnv {
  std::optional<std::string> no_color = std::nullopt;
  std::optional<std::string> clicolor_force = std::nullopt;
  std::optional<std::string> clicolor = std::nullopt;
  std::optional<std::string> term = std::nullopt;
  std::optional<std::string> ci = std::nullopt;
};

// Whether output to a stream is styled: NO_COLOR, CLICOLOR_FORCE, CLICOLOR=0, terminal, then
// TERM other than "dumb", CLICOLOR or CI.
bool use_color(const ColorEnv& env, bool is_terminal);

}  // namespace cli
