#include "config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "json/read.hpp"
#include "json/write.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/save_file.hpp"
#include "util/text.hpp"

namespace config {

namespace {

constexpr std::array<std::string_view, 3> kFields = {"base_url", "account_id", "api_key"};
// A configuration file is five short lines: anything larger is not one (/dev/zero, say), and
// is not read to the end of memory.
constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

std::string quote_error(std::string_view step, std::string_view path, std::string_view cause) {
  std::string text(step);
  text += " '";
  text += path_text(path);
  text += "': ";
  text += cause;
  return text;
}

}  // namespace

std::string path_text(std::string_view path) {
  return util::to_utf8_lossy(path);
}

util::Result<std::string> resolve_config_path(const std::optional<std::string>& explicit_path,
                                              const util::EnvLookup& env) {
  if (explicit_path) return *explicit_path;
  auto home = env("HOME");
  if (!home) return util::Error{"HOME is not set"};
  std::string path = std::move(*home);
  for (const std::string_view part : {".config", "tervalin", "client.json"}) {
    if (!path.empty() && path.back() != '/') path += '/';
    path += part;
  }
  return path;
}

util::Result<StoredConfig> parse_config(std::string_view text) {
  auto fields = json::read_record(text, json::RecordShape{"StoredConfig", kFields});
  if (!fields) return std::move(fields).error();
  auto& values = *fields;
  return StoredConfig{std::move(values[0]), std::move(values[1]), std::move(values[2])};
}

util::Result<StoredConfig> read_config(const std::string& path) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) return StoredConfig{};
  auto read = util::read_file_locked(path, kMaxConfigBytes);
  // Removed between the look and the open (auth clear at the same time): there is no file.
  if (!read && read.error().code == ENOENT) return StoredConfig{};
  if (!read) {
    return util::Error{quote_error("read config", path, read.error().message), read.error().code};
  }
  const std::string& text = *read;
  if (!util::is_valid_utf8(text)) {
    return util::Error{quote_error("read config", path, "stream did not contain valid UTF-8")};
  }
  auto config = parse_config(text);
  if (!config) return util::Error{quote_error("parse config", path, config.error().message)};
  return config;
}

std::string render_config(const StoredConfig& config) {
  std::string text;
  text.reserve(256);
  text += "{";
  const std::optional<std::string>* values[] = {&config.base_url, &config.account_id,
                                                &config.api_key};
  for (std::size_t k = 0; k < kFields.size(); ++k) {
    text += k == 0 ? "\n  " : ",\n  ";
    json::append_quoted(kFields[k], text);
    text += ": ";
    // An absent value is written as null and an empty string as "", which keeps the two distinct
    // in the file.
    if (*values[k]) {
      json::append_quoted(**values[k], text);
    } else {
      text += "null";
    }
  }
  text += "\n}";
  return text;
}

util::Result<void> write_config(const std::string& path, const StoredConfig& config) {
  if (const auto parent = util::parent_dir(path); parent && !parent->empty()) {
    const std::string dir(*parent);
    if (auto made = util::create_directories(dir); !made) {
      return util::Error{quote_error("create config dir", dir, made.error().message)};
    }
  }
  if (auto saved = util::save_file(path, render_config(config)); !saved) {
    return util::Error{quote_error("write config", path, saved.error().message)};
  }
  return {};
}

util::Result<void> clear_config(const std::string& path) {
  // No copy of the key may stay beside the file: a save that was killed may have left its
  // temporary file there.
  if (auto removed = util::remove_saved_file(path); !removed && removed.error().code != ENOENT) {
    return util::Error{quote_error("remove config", path, removed.error().message)};
  }
  return {};
}

}  // namespace config
