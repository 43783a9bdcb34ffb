#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/parser.hpp"
#include "util/result.hpp"

namespace cli {

enum class WatchMode { Http, Html, AiHtml, AiImage };
enum class AuthMode { ApiKeyOnly, ApiKeyPlusEmail };
enum class QaFocus { Visual, Copy, VisualCopy, Recurring };
enum class QaCadence { OneTime, OnDeploy, Daily };

// Command-line names of the value sets, in member order.
inline constexpr std::array<std::string_view, 4> kWatchModeNames = {"http", "html", "ai-html",
                                                                    "ai-image"};
inline constexpr std::array<std::string_view, 2> kAuthModeNames = {"api-key-only",
                                                                   "api-key-plus-email"};
inline constexpr std::array<std::string_view, 4> kQaFocusNames = {"visual", "copy", "visual-copy",
                                                                  "recurring"};
inline constexpr std::array<std::string_view, 3> kQaCadenceNames = {"one-time", "on-deploy",
                                                                    "daily"};

struct ImportKeyArgs {
  std::string token;
  std::optional<std::string> account_id;
};

struct WatchRequestArgs {
  std::string url;
  WatchMode mode = WatchMode::Http;
  std::uint64_t interval_seconds = 60;
  std::optional<std::string> expect;
  std::optional<std::string> webhook;
  std::optional<std::string> name;
  std::optional<std::string> email;
  AuthMode auth_mode = AuthMode::ApiKeyOnly;
};

struct QaRequestArgs {
  std::string site;
  QaFocus focus = QaFocus::Visual;
  QaCadence cadence = QaCadence::OneTime;
  std::vector<std::string> paths;
  std::optional<std::string> repo;
  std::optional<std::string> concern;
  std::optional<std::string> email;
};

struct AuthCommand {
  struct ImportKey {
    ImportKeyArgs args;
  };
  struct Show {};
  struct Clear {};
  std::variant<ImportKey, Show, Clear> command;
};

struct AccountCommand {
  struct Status {};
  std::variant<Status> command;
};

struct WatchCommand {
  struct Request {
    WatchRequestArgs args;
  };
  std::variant<Request> command;
};

struct QaCommand {
  struct Request {
    QaRequestArgs args;
  };
  std::variant<Request> command;
};

struct Command {
  struct Auth {
    AuthCommand command;
  };
  struct Account {
    AccountCommand command;
  };
  struct Watch {
    WatchCommand command;
  };
  struct Qa {
    QaCommand command;
  };
  std::variant<Auth, Account, Watch, Qa> command;
};

struct Cli {
  std::string base_url;
  std::optional<std::string> config;  // a path: any bytes, never empty
  Command command;
};

inline constexpr std::string_view kProgram = "tervalin";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kDefaultBaseUrl = "https://tervalin.com";

// The whole command tree of tervalin, assembled once.
const CommandSpec& grammar();

// Fills the records from a successful parse, level by level. Fails with "the following required
// argument was not provided: {field}", "a subcommand is required but one was not provided" or
// "the subcommand '{name}' wasn't recognized".
util::Result<Cli> extract(const Matches& matches);

// Parses the process's arguments, reading TERVALIN_BASE_URL and TERVALIN_CONFIG_PATH once. On
// help, version or a usage error it prints and ends the process itself (status 0 or 2).
Cli parse_command_line(int argc, const char* const* argv);

}  // namespace cli
