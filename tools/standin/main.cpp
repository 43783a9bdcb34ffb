// tervalin-standin: a local stand-in for the hosted tervalin service, for trying the client and
// for end-to-end tests (see standin/api.hpp for what it answers, standin/state.hpp for the
// database it keeps and standin/server.hpp for how it serves).
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "json/write.hpp"
#include "standin/api.hpp"
#include "standin/server.hpp"
#include "standin/state.hpp"

namespace {

constexpr std::string_view kAbout =
    "A local stand-in for the hosted tervalin service, for trying tervalin and for its tests.\n"
    "It answers GET /watch/api/account, POST /watch/api/start and POST /qa/api/start with JSON\n"
    "over HTTP on 127.0.0.1, and prints the address it listens on.\n"
    "\n"
    "  --port PORT   the port to listen on, 0 to 65535; 0 takes a free one.\n"
    "  --state FILE  keeps the accounts, watches and QA runs in FILE, an SQLite database (API\n"
    "                keys only as SHA-256 hashes), so that they outlive the process. A missing\n"
    "                FILE starts a fresh service; a JSON state file of an earlier version is\n"
    "                migrated into a database once; a FILE that cannot be read or understood\n"
    "                stops the start and is left as it is. Every change is committed durably\n"
    "                (write-ahead log, synced) before its reply goes out; a change that cannot\n"
    "                be saved is answered with 500 and not made. Without --state nothing is kept.";

cli::CommandSpec command_line() {
  return cli::CommandSpec{
      .name = "tervalin-standin",
      .about = kAbout,
      .options = {
          cli::OptionSpec{.id = "port",
                          .name = "port",
                          .value_name = "PORT",
                          .type = cli::ValueType::Unsigned,
                          .default_text = "0"},
          cli::OptionSpec{
              .id = "state", .name = "state", .value_name = "FILE", .type = cli::ValueType::Path}}};
}

int finish(const cli::Exit& exit) {
  std::FILE* stream = exit.to_stderr ? stderr : stdout;
  const std::string text = exit.text.render(false, ::isatty(::fileno(stream)) == 1);
  std::fwrite(text.data(), 1, text.size(), stream);
  return exit.status;
}

struct Options {
  int port = 0;
  std::string state;
};

// The options, or the status to exit with after help or a usage error.
std::variant<Options, int> parse_options(int argc, char** argv) {
  static const cli::CommandSpec root = command_line();
  const std::string program = cli::program_name(argc > 0 ? argv[0] : "", root.name);
  const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto parsed = cli::parse(root, words, program, no_env);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return finish(*exit);
  const auto& level = std::get<cli::Matches>(parsed).levels.front();
  const std::string& port = level.find("port")->values.front();
  const std::uint64_t number = *cli::parse_u64(port);  // checked by the parser
  if (number > 65535) {
    return finish(cli::Exit{2, true,
                            cli::usage_error(cli::Styled()
                                                 .add("invalid value '")
                                                 .add_input(port, cli::Style::Invalid)
                                                 .add("' for '")
                                                 .add("--port <PORT>", cli::Style::Literal)
                                                 .add("': number too large to fit in target type"),
                                             {}, cli::usage_line(root, {}, program))});
  }
  Options options;
  options.port = static_cast<int>(number);
  if (const auto* state = level.find("state"); state != nullptr && !state->values.empty()) {
    options.state = state->values.front();
  }
  return options;
}

standin::Server* running_server = nullptr;

void stop(int) {
  if (running_server != nullptr) running_server->stop();
}

// As many descriptors as the system lets this process have: one per client connection.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// The whole service: options, state, then requests until SIGINT or SIGTERM.
static int serve(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (const int* status = std::get_if<int>(&options)) return *status;
  const auto& [port, state_path] = std::get<Options>(options);
  auto state = standin::State::open(state_path);
  if (!state) {
    std::fprintf(stderr, "tervalin-standin: %s\n", state.error().message.c_str());
    return 1;
  }
  standin::Api api(std::move(*state));
  standin::Server server(api);
  const auto bound = server.listen(static_cast<std::uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "tervalin-standin: cannot listen on 127.0.0.1:%d: %s\n", port,
                 bound.error().message.c_str());
    return 1;
  }
  raise_descriptor_limit();
  running_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::signal(SIGPIPE, SIG_IGN);
  std::printf("tervalin-standin listening on http://127.0.0.1:%d\n", *bound);
  std::fflush(stdout);
  server.run();
  return 0;
}

int main(int argc, char** argv) {
  try {
    return serve(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tervalin-standin: %s\n", e.what());
    return 1;
  }
}
