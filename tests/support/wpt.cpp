/*
 * Edits the file's text before parsing it, replacing escapes only. A read error is returned
 * without parsing.
 */
#include "support/wpt.hpp"

#include <cctype>
#include <string_view>

#include "json/read.hpp"
#include "util/file.hpp"

namespace test_support {

namespace {

bool is_surrogate_escape(std::string_view text, std::size_t at, char low, char high) {
  if (text.compare(at, 3, "\\ud") != 0 && text.compare(at, 3, "\\uD") != 0) return false;
  if (at + 6 > text.size()) return false;
  const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 3])));
  return c >= low && c <= high;
}

std::string scalar_values(std::string text) {
  for (std::size_t at = 0; (at = text.find("\\u", at)) != std::string::npos;) {
    // An odd count means this backslash is itself escaped, so the "u" after it is a plain letter.
    std::size_t backslashes = 0;
    while (backslashes < at && text[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 1) {  // "\\u": an escaped backslash and a letter
      at += 2;
      continue;
    }
    if (is_surrogate_escape(text, at, '8', 'b') && is_surrogate_escape(text, at + 6, 'c', 'f')) {
      at += 12;
    } else if (is_surrogate_escape(text, at, '8', 'f')) {
      text.replace(at, 6, "\\ufffd");
      at += 6;
    } else {
      at += 2;
    }
  }
  return text;
}

}  // namespace

util::Result<json::Value> read_wpt_json(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return std::move(text).error();
  return json::read_document(scalar_values(std::move(*text)));
}

}  // namespace test_support
