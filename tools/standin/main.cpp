// tervalin-standin: a local stand-in for the hosted tervalin service, for trying the client and
// for end-to-end tests (see standin/api.hpp for what it answers, standin/state.hpp for the
// database it keeps and standin/server.hpp for how it serves).
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/parser.hpp"
#include "cli/streams.hpp"
#include "output.hpp"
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
    "                migrated into a database once; a FILE that cannot be read or understood,\n"
    "                whose database is damaged, or that another stand-in holds stops the start\n"
    "                and is left as it is. A new FILE is readable by its owner only. Every\n"
    "                change is committed durably (write-ahead log, synced) before its reply\n"
    "                goes out; a change that cannot be saved is answered with 500 and not made.\n"
    "                Without --state nothing is kept.";

// `id` is the name `parse_options` looks an option up by. The port's default and maximum matter to
// that function too: it reads the value without testing for its absence and narrows it to 16 bits.
constexpr cli::OptionSpec kOptions[] = {
    {.id = "port",
     .name = "port",
     .value_name = "PORT",
     .type = cli::ValueType::Unsigned,
     .default_text = "0",
     .max = 65535},
    {.id = "state", .name = "state", .value_name = "FILE", .type = cli::ValueType::Path},
};
constexpr cli::CommandSpec kCommandLine{
    .name = "tervalin-standin", .about = kAbout, .options = kOptions};

// An empty `state` means that no --state was given.
struct Options {
  std::uint16_t port = 0;
  std::string state;
};

// The options, or the exit that help or a usage error asks for.
std::variant<Options, cli::Exit> parse_options(int argc, char** argv) {
  const std::string program = cli::program_name(argc > 0 ? argv[0] : "", kCommandLine.name);
  // Skips the program's name. With an argc of 0 the minimum keeps the start from passing the end,
  // and the list is empty.
  const std::vector<std::string_view> words(argv + std::min(argc, 1), argv + argc);
  // Tells the parser that no environment variable is set, whichever it asks for, so only the
  // command line counts.
  const auto no_env = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  auto parsed = cli::parse(kCommandLine, words, program, no_env);
  if (auto* exit = std::get_if<cli::Exit>(&parsed)) return std::move(*exit);
  const auto& level = std::get<cli::Matches>(parsed).levels.front();
  Options options;
  // Checked by the parser: a number from 0 to 65535.
  options.port = static_cast<std::uint16_t>(*cli::parse_u64(level.find("port")->values.front()));
  if (const auto* state = level.find("state"); state != nullptr && !state->values.empty()) {
    options.state = state->values.front();
  }
  return options;
}

// A signal handler receives nothing but the signal's number, so the server it has to stop is
// reached through this global.
standin::Server* running_server = nullptr;

void stop(int) {
  if (running_server != nullptr) running_server->stop();
}

// As many descriptors as the system lets this process have: one per client connection.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // Raises the soft limit to the hard one, which needs no privilege: 1024 of 4096 becomes 4096.
    // If that fails, the service runs on with the limit it had.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

// The whole service: options, state, then requests until SIGINT or SIGTERM.
static int serve(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (const auto* exit = std::get_if<cli::Exit>(&options)) {
    return output::show_exit(*exit, cli::streams_of(util::Process::current()));
  }
  const auto& [port, state_path] = std::get<Options>(options);
  // Opened before the port is bound, so a state that cannot be used ends the start before any
  // client can connect.
  auto state = standin::State::open(state_path);
  if (!state) {
    std::fprintf(stderr, "tervalin-standin: %s\n", state.error().message.c_str());
    return 1;
  }
  // `api` takes over the state and `server` is built on `api`; being declared in this order, they
  // are destroyed in reverse, the server first.
  standin::Api api(std::move(*state));
  standin::Server server(api);
  const auto bound = server.listen(port);
  if (!bound) {
    std::fprintf(stderr, "tervalin-standin: cannot listen on 127.0.0.1:%d: %s\n", port,
                 bound.error().message.c_str());
    return 1;
  }
  raise_descriptor_limit();
  // Set before the handlers are installed, so a signal that arrives right after them finds the
  // server.
  running_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  // A write to a connection the client has closed then fails with an error instead of killing the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  // Prints the port that was bound and not the one asked for: with --port 0 only `listen` knows
  // the number.
  std::printf("tervalin-standin listening on http://127.0.0.1:%d\n", *bound);
  // Output to a pipe or file is buffered in full, so without the flush a program waiting for this
  // line would not see it while the server runs.
  std::fflush(stdout);
  // Blocks until `stop` is called on the server; an ordinary shutdown by signal therefore exits
  // with 0.
  server.run();
  return 0;
}

int main(int argc, char** argv) {
  // An exception that left main would abort the process; here it becomes a message and exit status
  // 1, as for a failed start.
  try {
    return serve(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tervalin-standin: %s\n", e.what());
    return 1;
  }
}
