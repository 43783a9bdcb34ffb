// What tervalin's command line is made into: the records of each command and their value
// sets. The standard library only: the layers above the command line see nothing else of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

// A member's numeric value is its index in kWatchModeNames: AiHtml is 2, and "ai-html" stands at
// index 2. Adding, removing or moving a member here needs the same change there. The three enums
// below pair with their arrays in the same way.
enum class WatchMode { Http, Html, AiHtml, AiImage };
enum class AuthMode { ApiKeyOnly, ApiKeyPlusEmail };
enum class QaFocus { Visual, Copy, VisualCopy, Recurring };
enum class QaCadence { OneTime, OnDeploy, Daily };

// Command-line names of the value sets, in member order.
inline constexpr std::array<std::string_view, 4> kWatchModeNames = {"http", "html", "ai-html",
                                                                    "ai-image"};
// The sizes of these arrays are written by hand: a surplus name fails to compile, but a missing
// one leaves an empty string_view in the last place without an error.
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

// Members with an initialiser hold a usable value even when nothing fills them, while the optional
// ones keep "not given" apart from an empty text.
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

// A variant starts out as its first alternative, so a default-made AuthCommand holds an ImportKey
// with an empty token, not an unset state.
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

// spec.hpp declares this name ahead as a struct for its Extractor type, so it has to stay a struct
// in this namespace; an alias would clash with that declaration.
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

}  // namespace cli
