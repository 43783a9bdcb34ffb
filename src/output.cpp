#include "output.hpp"

#include <unistd.h>

#include <cerrno>

#include "json/write.hpp"
#include "util/text.hpp"

namespace output {

namespace {

util::Error write_failure(int error) {
  return util::Error{"write output: " + util::os_error_text(error)};
}

json::Value optional_text(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value();
}

}  // namespace

std::string preview_api_key(std::string_view key) {
  if (key.size() < 13) return "...";
  const std::size_t head = util::utf8_floor(key, 8);
  std::size_t tail = key.size() - 4;
  while (tail < key.size() && (static_cast<unsigned char>(key[tail]) & 0xC0) == 0x80) ++tail;
  std::string preview(key.substr(0, head));
  preview += "...";
  preview += key.substr(tail);
  return preview;
}

util::Result<std::string> render_success(const json::Value& value) {
  // The writer cannot fail: a double that is not finite is written as null.
  return json::to_text(value, json::Style::Pretty);
}

util::Result<std::string> render_stored_config(const config::StoredConfig& config,
                                               std::string_view config_path_text) {
  json::Value view = json::Value::object(6);
  const bool has_key = config.api_key.has_value();
  view.set("account_id", optional_text(config.account_id));
  view.set("api_key_present", has_key);
  view.set("api_key_preview",
           has_key ? json::Value(preview_api_key(*config.api_key)) : json::Value());
  view.set("authenticated", has_key);
  view.set("base_url", optional_text(config.base_url));
  view.set("config_path", config_path_text);
  return json::to_text(view, json::Style::Pretty);
}

util::Result<void> print_json(const json::Value& value) {
  // A person reads a terminal: a reply's control characters are shown there, not obeyed. In
  // JSON text they can only stand inside strings, where the escape means the same character.
  if (::isatty(STDOUT_FILENO) == 1) return print_text(json::to_text(value, json::Style::Pretty));
  if (const int error = json::write_to_fd(value, json::Style::Pretty, STDOUT_FILENO, "\n")) {
    return write_failure(error);
  }
  return {};
}

util::Result<void> print_text(std::string_view text) {
  std::string line = ::isatty(STDOUT_FILENO) == 1 ? util::terminal_safe(text, util::LineFeeds::Keep)
                                                  : std::string(text);
  line += '\n';
  std::string_view left = line;
  while (!left.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failure(errno);
    }
    left.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace output
