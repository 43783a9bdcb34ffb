// tervalin-doctor: says why a request of tervalin fails, in words, without showing the key.
#include <unistd.h>

#include <array>
#include <csignal>
#include <exception>
#include <string>

#include "cli/grammar.hpp"
#include "cli/streams.hpp"
#include "doctor/checks.hpp"
#include "doctor/command_line.hpp"
#include "output.hpp"
#include "util/file.hpp"

namespace {

// The inputs as the command line and the environment give them, or the exit they ask for.
std::variant<std::pair<doctor::Inputs, bool>, cli::Exit> parse(int argc, char** argv,
                                                               const util::EnvLookup& env) {
  const cli::CommandSpec& spec = doctor::command_line();
  const std::string program = cli::program_name(argc > 0 ? argv[0] : "", spec.name);
  const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
  auto parsed = cli::parse(spec, words, program, env);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
  const cli::LevelMatch& level = std::get<cli::Matches>(parsed).levels.front();
  doctor::Inputs inputs;
  inputs.env = env;
  const cli::ArgMatch* base_url = level.find("base_url");
  inputs.base_url = base_url->values.front();
  inputs.base_url_source = base_url->source;
  if (const cli::ArgMatch* config = level.find("config");
      config != nullptr && !config->values.empty()) {
    inputs.config = config->values.front();
    inputs.config_source = config->source;
  }
  const cli::ArgMatch* json = level.find("json");
  return std::pair{std::move(inputs), json != nullptr && !json->values.empty()};
}

// On a terminal: each step's lines as soon as the step ends, and while the request waits, one
// line that says for what, overwritten by what comes next.
class TerminalProgress final : public doctor::Progress {
 public:
  explicit TerminalProgress(bool color) : color_(color) {}

  void step(const doctor::Step& step) override {
    clear();
    (void)util::write_all(STDOUT_FILENO, doctor::render_step(step, color_));
  }
  void waiting(std::string_view what) override {
    clear();
    if (what.empty()) return;
    (void)util::write_all(STDOUT_FILENO, "          ... " + doctor::shown(what));
    shown_ = true;
  }
  void clear() {
    if (!shown_) return;
    (void)util::write_all(STDOUT_FILENO, "\r\x1b[K");
    shown_ = false;
  }

 private:
  bool color_;
  bool shown_ = false;
};

int run(int argc, char** argv, const util::Process& process) {
  auto parsed = parse(argc, argv, process.env);
  const cli::Streams streams = cli::streams_of(process);
  if (const auto* exit = std::get_if<cli::Exit>(&parsed)) return output::show_exit(*exit, streams);
  const auto& [inputs, json] = std::get<std::pair<doctor::Inputs, bool>>(parsed);
  if (json) {
    const doctor::Report report = doctor::examine(inputs);
    if (!util::write_all(STDOUT_FILENO, doctor::json_text(report))) return 1;
    return report.ok() ? 0 : 1;
  }
  const bool color = streams.out.styled;
  if (process.stdout_terminal) {
    TerminalProgress progress(color);
    const doctor::Report report = doctor::examine(inputs, &progress);
    progress.clear();
    if (!util::write_all(STDOUT_FILENO, doctor::render_end(report, color))) return 1;
    return report.ok() ? 0 : 1;
  }
  const doctor::Report report = doctor::examine(inputs);
  if (!util::write_all(STDOUT_FILENO, doctor::render_text(report, color))) return 1;
  return report.ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // The process's inputs are read here, once; everything below is given them.
    return run(argc, argv, util::Process::current());
  } catch (const std::exception& e) {
    (void)util::write_all(STDERR_FILENO,
                          std::string("tervalin-doctor: internal error: ") + e.what() + "\n");
    return 1;
  }
}
