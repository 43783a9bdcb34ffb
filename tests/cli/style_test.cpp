// Styled text and the colour decision.
#include "cli/style.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Strips the escape sequences from a styled rendering and expects the unstyled one back, then runs
// a table of environments through the colour decision.
TEST(Style, PlainIsStyledWithoutEscapes) {
  cli::Styled text;
  text.add("error:", cli::Style::Error).add(" x ").add("'v'\nnext", cli::Style::Invalid);
  const std::string styled = text.render(true);
  std::string stripped;
  for (std::size_t i = 0; i < styled.size(); ++i) {
    // The inner loop stops on the closing 'm', and the outer increment then steps past it.
    if (styled[i] == '\x1b') {
      while (styled[i] != 'm') ++i;
      continue;
    }
    stripped += styled[i];
  }
  EXPECT_NE(styled, text.render(false));
  EXPECT_EQ(stripped, text.render(false));
}

TEST(Style, ColorDecision) {
  struct Case {
    cli::ColorEnv env;
    bool terminal;
    bool color;
  };
  // An empty no_color does not count as set, so the second row still obeys clicolor_force, whereas
  // an empty ci is enough to override a dumb terminal.
  const Case cases[] = {
      {{.no_color = "1", .clicolor_force = "1"}, true, false},
      {{.no_color = "", .clicolor_force = "1"}, false, true},
      {{.clicolor = "0", .term = "xterm"}, true, false},
      {{.term = "xterm"}, false, false},
      {{.term = "xterm"}, true, true},
      {{.term = "dumb"}, true, false},
      {{.term = "dumb", .ci = ""}, true, true},
      {{.clicolor = "1"}, true, true},
      {{}, true, false},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(cli::use_color(cases[k].env, cases[k].terminal), cases[k].color);
  }
}

}  // namespace
