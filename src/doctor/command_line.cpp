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

constexpr Term kSteps[] = {
    {"configuration",
     "Where the configuration file is and why, its owner and mode, whether it reads as tervalin "
     "reads it (a UTF-8 byte-order mark is named), and whether the stored key could be sent."},
    {"base URL", "The base URL and why, and the URL of each endpoint it makes."},
    {"proxy",
     "Whether each endpoint goes direct or through a proxy, and which variable says so; "
     "variables that tervalin cannot use, and lower-case ones that differ from their upper-case "
     "twin (which tervalin uses; curl uses the lower-case one)."},
    {"name resolution", "The addresses of the host, or of the proxy's host."},
    {"connection",
     "Each connection attempt and how it ended (refused, no answer, unreachable), and a proxy's "
     "answer to CONNECT (407: its credentials, by user name)."},
    {"TLS",
     "Each handshake (an https proxy's, then the service's): version, cipher, group, the chain "
     "with its names and dates, the compiled-in root it led to; or why it failed: no answer to "
     "the hello, a plain-HTTP answer, no cipher in common, a reset, or the certificate (an "
     "inspecting proxy's CA, a name mismatch, dates beside this machine's clock, self-signed, "
     "Mozilla's rules of the root)."},
    {"HTTP",
     "One GET of the account endpoint, with the stored key, or without any when none is stored "
     "(a tervalin service then answers 401 with JSON). Each redirect's status and host; then "
     "the reply: a proxy's 407, a failing service or gateway (5xx), a page that is not the "
     "service's JSON (after a redirect: a network's login page), a refused key with the "
     "service's message and the base URL the key was stored with; or why no reply came."},
};

constexpr Term kJsonMembers[] = {
    {"version", "2: the shape of this document."},
    {"ok", "true when no step found a problem."},
    {"first_problem", "null, or the first problem: {\"step\", \"summary\", \"advice\"}."},
    {"steps",
     "The steps in order, each {\"name\", \"verdict\" (ok, warning, problem or skipped), "
     "\"summary\", \"details\" (lines), \"advice\" (or null), \"took_ms\" (or null), "
     "\"facts\"}."},
};

constexpr Term kJsonFacts[] = {
    {"configuration",
     "source, path, exists, owner, owner_uid, owned_by_you, mode, key_stored, base_url_stored, "
     "byte_order_mark, planted_link."},
    {"base URL", "source, url (without credentials), has_credentials, endpoints [{method, url}]."},
    {"proxy",
     "proxy (without credentials, or null), variable, user, reason, ignored_variables, "
     "shadowed_variables."},
    {"name resolution", "host, addresses, or error."},
    {"connection",
     "proxy, attempts [{address, port, outcome (connected, failed, no_answer, abandoned), error, "
     "took_ms}], proxy_status."},
    {"TLS",
     "handshakes [{peer (service or proxy), server_name, ok, version, cipher, group, "
     "certificates [{subject, issuer, not_before, not_after, names}], root, verify_error, "
     "cause}]; dates in UTC as 2027-01-04T12:00:00Z."},
    {"HTTP",
     "method, url, with_key, through_proxy, redirects [{status, to_host}], status, "
     "content_type, bytes, json, service_message."},
};

}  // namespace

const std::string_view kDuration =
    "The steps before the network take no time. Name resolution, connection, TLS and the reply's "
    "head share tervalin's time limit of 30 seconds, redirects included; the body then has "
    "30 seconds of its own. On a terminal each step shows as it ends, and while the request "
    "waits, one line says for what and for how long at most.";

std::span<const Term> steps() {
  return kSteps;
}
std::span<const Term> json_members() {
  return kJsonMembers;
}
std::span<const Term> json_facts() {
  return kJsonFacts;
}

// tervalin's own two global options, with help texts, and --json.
const cli::CommandSpec& command_line() {
  static const std::array<cli::OptionSpec, 3> options = [] {
    const auto globals = cli::grammar().options;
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
