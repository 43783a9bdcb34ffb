/*
 * Collects text as styled spans and renders them with or without terminal escapes. The add methods
 * all go through add_span, which keeps the spans non-empty and merged; render then reads them
 * without changing them. use_color is a separate decision, whose result callers pass to render.
 */
#include "cli/style.hpp"

#include "util/text.hpp"

namespace cli {

namespace {

std::string_view escape_for(Style style) {
  switch (style) {
    case Style::Plain:
      return "";
    case Style::Header:
      return "\x1b[1m\x1b[4m";
    case Style::Literal:
      return "\x1b[1m";
    case Style::Error:
      return "\x1b[1m\x1b[31m";
    case Style::Invalid:
      return "\x1b[33m";
    case Style::Valid:
      return "\x1b[32m";
  }
  return "";
}

}  // namespace

Styled& Styled::add_span(std::string_view text, Style style, bool input) {
  // Empty text leaves no span, so empty() stays true until something visible is added.
  if (text.empty()) return *this;
  // Echoed input never merges with the program's own text, because render escapes whole spans by
  // this flag.
  if (!spans_.empty() && spans_.back().style == style && spans_.back().input == input) {
    spans_.back().text += text;
  } else {
    spans_.push_back(Span{std::string(text), style, input});
  }
  return *this;
}

Styled& Styled::add(std::string_view text, Style style) {
  return add_span(text, style, false);
}

Styled& Styled::add_input(std::string_view text, Style style) {
  return add_span(text, style, true);
}

Styled& Styled::add(const Styled& other) {
  for (const Span& span : other.spans_) add_span(span.text, span.style, span.input);
  return *this;
}

std::string Styled::render(bool color, bool terminal) const {
  std::string out;
  for (const Span& span : spans_) {
    const std::string text = terminal && span.input
                                 ? util::terminal_safe(span.text, util::LineFeeds::Escape)
                                 : span.text;
    if (!color || span.style == Style::Plain) {
      out += text;
      continue;
    }
    // Styles never span a line break, so a pager or a terminal that cuts lines stays clean.
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      const std::size_t stop = end == std::string::npos ? text.size() : end;
      // An empty line gets its line feed but no pair of escapes around nothing.
      if (stop > start) {
        out += escape_for(span.style);
        out.append(text, start, stop - start);
        out += "\x1b[0m";
      }
      if (end == std::string::npos) break;
      out += '\n';
      start = end + 1;
    }
  }
  return out;
}

bool use_color(const ColorEnv& env, bool is_terminal) {
  // A variable set to the empty string counts as unset here and for CLICOLOR_FORCE.
  if (env.no_color && !env.no_color->empty()) return false;
  if (env.clicolor_force && !env.clicolor_force->empty()) return true;
  if (env.clicolor == "0") return false;
  if (!is_terminal) return false;
  // On a terminal with TERM=dumb, a set CI or a CLICOLOR other than 0 still gives colour.
  return (env.term && *env.term != "dumb") || env.clicolor || env.ci;
}

}  // namespace cli
