#include "output.hpp"

#include <unistd.h>

#include <cerrno>

#include "cli/exit.hpp"
#include "json/document.hpp"
#include "json/write.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace output {

namespace {

util::Error write_failure(const util::Error& error) {
  return util::Error{"write output: " + error.message, error.code};
}

}  // namespace

std::string preview_api_key(std::string_view key) {
  if (key.size() < 13) return "...";
  const std::size_t head = util::utf8_floor(key, 8);
  const std::size_t tail = util::utf8_ceil(key, key.size() - 4);
  std::string preview(key.substr(0, head));
  preview += "...";
  preview += key.substr(tail);
  return preview;
}

std::string render_success(const json::Value& value) {
  // The writer cannot fail: a double that is not finite is written as null.
  return json::to_text(value, json::Style::Pretty);
}

json::Value render_stored_config(const config::StoredConfig& config,
                                 std::string_view config_path_text) {
  json::Value view = json::Value::object(6);
  const bool has_key = config.api_key.has_value();
  view.set("account_id", json::text_or_null(config.account_id));
  view.set("api_key_present", has_key);
  view.set("api_key_preview",
           has_key ? json::Value(preview_api_key(*config.api_key)) : json::Value());
  view.set("authenticated", has_key);
  view.set("base_url", json::text_or_null(config.base_url));
  view.set("config_path", config_path_text);
  return view;
}

util::Result<void> print_document(const json::Document& document, bool terminal) {
  // A person reads a terminal: a reply's control characters are shown there, not obeyed. In
  // JSON text they can only stand inside strings, where the escape means the same character.
  if (terminal) {
    std::string line =
        util::terminal_safe(document.text(json::Style::Pretty), util::LineFeeds::Keep);
    line += '\n';
    if (auto written = util::write_all(STDOUT_FILENO, line); !written) {
      return write_failure(written.error());
    }
    return {};
  }
  if (auto written = document.write_to_fd(json::Style::Pretty, STDOUT_FILENO, "\n"); !written) {
    return write_failure(written.error());
  }
  return {};
}

int show_exit(const cli::Exit& exit, const cli::Streams& streams) {
  const int fd = exit.to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  const cli::Stream& stream = exit.to_stderr ? streams.err : streams.out;
  const std::string text = exit.text.render(stream.styled, stream.terminal);
  // Help that cannot be written is a failure of its own; a usage error keeps its status.
  const bool written = util::write_all(fd, text).has_value();
  return written || exit.status != 0 ? exit.status : 1;
}

}  // namespace output
