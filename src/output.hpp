// Everything the program writes on standard output, and the one function that writes what
// help, version or a usage error asks for: the last step of a command, at the process's edge.
#pragma once

#include <string>
#include <string_view>

#include "config.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace json {
class Document;
}  // namespace json

namespace cli {
struct Exit;
struct Streams;
}  // namespace cli

namespace output {

// The masked form in which an API key is ever shown: its first 8 bytes, "..." and its last 4
// bytes for a key of 13 bytes or more, "..." alone for a shorter one. Cuts never split a
// UTF-8 character and never show the whole key.
std::string preview_api_key(std::string_view key);

// The pretty JSON text of any value (what print_json writes, without the line feed).
std::string render_success(const json::Value& value);

// The stored-configuration view that `auth show` prints: account_id, api_key_present,
// api_key_preview (the key only as its preview), authenticated, base_url, config_path.
json::Value render_stored_config(const config::StoredConfig& config,
                                 std::string_view config_path_text);

// Writes the pretty JSON text of `document` and one line feed to standard output, streamed
// rather than built whole, so that a large reply is not held twice. On a `terminal`, control
// characters are shown as escapes (util::terminal_safe) rather than obeyed. Fails with
// "write output: {error}" when standard output cannot take it.
util::Result<void> print_document(const json::Document& document, bool terminal);

// Writes what help, version or a usage error asks for to its stream (colour and escapes as
// `streams` say), and returns the status to exit with: the Exit's own, or 1 when help could
// not be written.
int show_exit(const cli::Exit& exit, const cli::Streams& streams);

}  // namespace output
