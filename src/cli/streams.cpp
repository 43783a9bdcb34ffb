/*
 * Both streams share one reading of the environment, so their colour can differ only through their
 * own terminal flags.
 */
#include "cli/streams.hpp"

#include "cli/style.hpp"

namespace cli {

Streams streams_of(const util::EnvLookup& env, bool stdout_terminal, bool stderr_terminal) {
  const ColorEnv colors{env("NO_COLOR"), env("CLICOLOR_FORCE"), env("CLICOLOR"), env("TERM"),
                        env("CI")};
  return Streams{{use_color(colors, stdout_terminal), stdout_terminal},
                 {use_color(colors, stderr_terminal), stderr_terminal}};
}

}  // namespace cli
