// tervalin-standin: a local stand-in for the hosted tervalin service, for trying the client and
// for end-to-end tests (see standin/api.hpp for what it answers and standin/state.hpp for the
// file it keeps).
#include <httplib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "json/write.hpp"
#include "standin/api.hpp"
#include "standin/state.hpp"

namespace {

constexpr std::string_view kAbout =
    "A local stand-in for the hosted tervalin service, for trying tervalin and for its tests.\n"
    "It answers GET /watch/api/account, POST /watch/api/start and POST /qa/api/start with JSON\n"
    "over HTTP on 127.0.0.1, and prints the address it listens on.\n"
    "\n"
    "  --port PORT   the port to listen on, 0 to 65535; 0 takes a free one.\n"
    "  --state FILE  keeps the accounts, watches and QA runs in FILE (JSON, API keys only as\n"
    "                SHA-256 hashes), so that they outlive the process. A missing FILE starts\n"
    "                a fresh service; a FILE that cannot be read or understood stops the start\n"
    "                and is left as it is. Every change is saved (temporary file, sync, rename,\n"
    "                directory sync) before its reply goes out; a change that cannot be saved\n"
    "                is answered with 500 and not made. Without --state nothing is kept.";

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

void send(httplib::Response& res, const standin::Reply& reply) {
  res.status = reply.status;
  if (!reply.allow.empty()) res.set_header("Allow", reply.allow);
  res.set_content(json::to_text(reply.body, json::Style::Pretty), "application/json");
}

httplib::Server* running_server = nullptr;

void stop(int) {
  if (running_server != nullptr) running_server->stop();
}

}  // namespace

// The whole service: options, state, then requests until SIGINT or SIGTERM.
static int serve(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (const int* status = std::get_if<int>(&options)) return *status;
  const auto& [port, state_path] = std::get<Options>(options);
  auto state = standin::State::load(state_path);
  if (!state) {
    std::fprintf(stderr, "tervalin-standin: %s\n", state.error().message.c_str());
    return 1;
  }
  standin::Api api(state_path, std::move(*state));

  httplib::Server server;
  server.set_payload_max_length(standin::kMaxBody);
  const auto serve = [&api](const httplib::Request& req, httplib::Response& res) {
    standin::Request request{req.method, req.path, std::nullopt, req.body};
    if (req.has_header("Authorization")) {
      request.authorization = req.get_header_value("Authorization");
    }
    send(res, api.handle(request));
  };
  // Every method reaches the service, which answers unknown paths and wrong methods itself.
  server.Get(".*", serve).Post(".*", serve).Put(".*", serve);
  server.Patch(".*", serve).Delete(".*", serve).Options(".*", serve);
  // Requests refused before they reach the service (too large, malformed) get JSON too.
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return;
    if (res.status == 413) {
      send(res, standin::error_reply(413, "payload_too_large", "the body is larger than 1 MiB"));
    } else {
      send(res, standin::error_reply(res.status, "bad_request", "the request was refused"));
    }
  });

  const int bound = port == 0 ? server.bind_to_any_port("127.0.0.1")
                              : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound < 0) {
    std::fprintf(stderr, "tervalin-standin: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  running_server = &server;
  std::signal(SIGINT, stop);
  std::signal(SIGTERM, stop);
  std::printf("tervalin-standin listening on http://127.0.0.1:%d\n", bound);
  std::fflush(stdout);
  server.listen_after_bind();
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
