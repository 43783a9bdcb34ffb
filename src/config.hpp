// The configuration file: where it is, its JSON form, and reading, saving and removing it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {
class EnvLookup;
}

namespace config {

// What the client remembers between runs. Absent and empty are different values.
struct StoredConfig {
  std::optional<std::string> base_url;
  std::optional<std::string> account_id;
  std::optional<std::string> api_key;

  bool operator==(const StoredConfig&) const = default;
};

// Paths are operating-system byte strings; they need not be valid UTF-8.

// The explicit path unchanged (HOME is not read), else HOME/.config/tervalin/client.json with
// HOME from `env`; fails with "HOME is not set".
util::Result<std::string> resolve_config_path(const std::optional<std::string>& explicit_path,
                                              const util::EnvLookup& env);

// The stored record, or the default record when nothing can be found at the path. Fails with
// "read config '{path}': {error}" or "parse config '{path}': {error}".
util::Result<StoredConfig> read_config(const std::string& path);

// Saves the whole record atomically, creating missing parent directories. Fails with
// "create config dir '{dir}': {error}" or "write config '{path}': {error}".
util::Result<void> write_config(const std::string& path, const StoredConfig& config);

// Removes the file; a missing file counts as removed. Fails with "remove config '{path}': {error}".
util::Result<void> clear_config(const std::string& path);

// Parses the text of a configuration file; fails with the JSON reader's positioned message.
util::Result<StoredConfig> parse_config(std::string_view text);

// The five-line text of a configuration file, without a final line feed.
std::string render_config(const StoredConfig& config);

// A path written out as text, bytes that are not UTF-8 becoming U+FFFD.
std::string path_text(std::string_view path);

}  // namespace config
