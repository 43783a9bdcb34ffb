// What a parse of the command line yields besides a command: the exit it asks for, and where a
// value came from. Small on purpose, for the code that writes or reports them.
#pragma once

#include <cstdint>

#include "cli/style.hpp"

namespace cli {

// Where a value came from, weakest first.
enum class Source : std::uint8_t { None, Default, Env, CommandLine };

// What ends the process instead of a command: help or version on stdout (status 0), help on
// stderr or a usage error (status 2). The caller writes it (output::show_exit).
struct Exit {
  int status = 0;
  bool to_stderr = false;
  Styled text;
};

// How text goes to one standard stream: styled or plain (the colour decision, `use_color`),
// and whether a terminal shows it (then echoed input is made harmless).
struct Stream {
  bool styled = false;
  bool terminal = false;
};

// Standard output and standard error, as a program's `main` found them.
struct Streams {
  Stream out;
  Stream err;
};

}  // namespace cli
