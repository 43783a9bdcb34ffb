#pragma once

#include <string>
#include <string_view>

#include "config.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace output {

// The masked form in which an API key is ever shown: its first 8 bytes, "..." and its last 4
// bytes for a key of 13 bytes or more, "..." alone for a shorter one. Cuts never split a
// UTF-8 character and never show the whole key.
std::string preview_api_key(std::string_view key);

// The pretty JSON text of any value. Fails with "serialize output: {error}".
util::Result<std::string> render_success(const json::Value& value);

// The stored-configuration view as pretty JSON text. Fails with "serialize config output: {error}".
util::Result<std::string> render_stored_config(const config::StoredConfig& config,
                                               std::string_view config_path_text);

// Writes the pretty JSON text of `value` (the text of render_success, streamed rather than
// built whole, so that a large reply is not held twice) and one line feed to standard output.
// Fails with "write output: {error}" when standard output cannot take it.
util::Result<void> print_json(const json::Value& value);

// Writes `text` and one line feed to standard output, with the same failure as print_json. On
// a terminal, both show control characters as escapes (util::terminal_safe) rather than obey them.
util::Result<void> print_text(std::string_view text);

}  // namespace output
