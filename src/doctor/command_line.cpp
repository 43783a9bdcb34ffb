/*
 * Keeps the doctor's command line and its manual texts as constant data, so that parsing and
 * documentation draw on one source. command_line() builds the specification at its first call: it
 * copies two options from tervalin's own grammar, gives them new help texts and adds a flag of its
 * own. Later calls return the same object. The texts on time and on the JSON document stand apart
 * from that specification and are reached through kDuration and json_members().
 */
#include "doctor/command_line.hpp"

#include <array>
#include <string_view>

#include "cli/grammar.hpp"

namespace doctor {

namespace {

constexpr std::string_view kAbout =
    "Says why a request of tervalin fails, step by step and in words: configuration, base URL,\n"
    "proxy, name resolution, connection, TLS and one GET of the account, with the stored key or\n"
    "without any (never a POST: nothing is created at the service). It reads --base-url, "
    "--config,\n"
    "TERVALIN_BASE_URL, TERVALIN_CONFIG_PATH, HOME and the proxy variables as tervalin does.\n"
    "The key and any password are never shown. Exit status 0 when nothing is a problem, 1\n"
    "otherwise, 2 for a command line it cannot read.";

constexpr Term kJsonMembers[] = {
    {"version", "2: the shape of this document."},
    {"ok", "true when no step found a problem."},
    {"first_problem", "null, or the first problem: {\"step\", \"summary\", \"advice\"}."},
    {"steps",
     "The steps in order, each {\"name\", \"verdict\" (ok, warning, problem or skipped), "
     "\"summary\", \"details\" (lines), \"advice\" (or null), \"took_ms\" (or null), "
     "\"facts\"}."},
};

}  // namespace

// The header's extern declaration gives this constant external linkage; without it, a const at
// namespace scope would be local to this file and other users would not link.
const std::string_view kDuration =
    "The steps before the network take no time. Name resolution, connection, TLS and the reply's "
    "head share tervalin's time limit of 30 seconds, redirects included; the body then has "
    "30 seconds of its own. On a terminal each step shows as it ends, and while the request "
    "waits, one line says for what and for how long at most.";

std::span<const Term> json_members() {
  return kJsonMembers;
}

// tervalin's own two global options, with help texts, and --json.
const cli::CommandSpec& command_line() {
  // The order of the two statics matters: spec is built from options, so options must exist first,
  // and being static it lasts as long as anything in spec that refers to it.
  static const std::array<cli::OptionSpec, 3> options = [] {
    const auto globals = cli::grammar().options;
    // Relies on the grammar listing --base-url first and --config second. The entries are copies,
    // so the new help texts leave tervalin's own table as it is.
    std::array<cli::OptionSpec, 3> all = {globals[0], globals[1], cli::OptionSpec{}};
    all[0].help = "The service's base URL, as tervalin takes it.";
    all[1].help = "The configuration file, as tervalin takes it.";
    all[2] = cli::OptionSpec{.id = "json",
                             .name = "json",
                             .type = cli::ValueType::Flag,
                             .help = "One JSON document with the same facts, for machines."};
    return all;
  }();
  static const cli::CommandSpec spec{
      .name = "tervalin-doctor", .about = kAbout, .options = options, .version = cli::kVersion};
  return spec;
}

}  // namespace doctor
