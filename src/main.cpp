// The process: parse, run, and the error line and exit status, which are written here alone.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <string>

#include "cli/grammar.hpp"
#include "cli/streams.hpp"
#include "output.hpp"
#include "run.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

// The error line: the text and one line feed, nothing else. It may quote a reply body, so on a
// terminal its control characters are shown, not obeyed; a pipe or a file gets the text as is.
int report(const std::string& message, bool terminal) {
  // Nothing more can be said when standard error itself fails.
  if (terminal) {
    std::string line = util::terminal_safe(message, util::LineFeeds::Escape);
    line += '\n';
    (void)util::write_all(STDERR_FILENO, line);
  } else if (message.size() < (std::size_t{64} << 10)) {
    (void)util::write_all(STDERR_FILENO, message + '\n');  // one write
  } else if (util::write_all(STDERR_FILENO, message)) {
    (void)util::write_all(STDERR_FILENO, "\n");  // a long text (a quoted body) is not copied
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe shows up as a failed write and status 1, not as death by signal.
  std::signal(SIGPIPE, SIG_IGN);
  // The process's inputs are read here, once; everything below is given them.
  const run::Inputs inputs{util::Process::current()};
  try {
    const auto parsed = cli::parse_command_line(argc, argv, inputs.process.env);
    if (const auto* exit = std::get_if<cli::Exit>(&parsed)) {
      return output::show_exit(*exit, cli::streams_of(inputs.process));
    }
    auto printed = run::run(std::get<cli::Cli>(parsed), inputs);
    if (!printed) return report(printed.error().message, inputs.process.stderr_terminal);
    // What was printed is left for the kernel to take back at exit with the rest of the
    // process, rather than taken apart value by value: a reply of any size costs nothing more
    // once it is out. The pointer has static storage (and is volatile, so the store stays),
    // so a leak checker sees the document held.
    [[maybe_unused]] static json::Document* volatile left_for_exit = nullptr;
    left_for_exit = new json::Document(std::move(*printed));
    return 0;
  } catch (const std::exception& e) {
    return report(std::string("internal error: ") + e.what(), inputs.process.stderr_terminal);
  }
}
