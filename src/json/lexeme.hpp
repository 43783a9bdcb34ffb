// What the text of a token that the reader has checked stands for: a number's double, a
// string's characters.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// The double nearest to a JSON number's text (infinite when it is too large for one).
double decimal_to_double(std::string_view text);

// Appends a code point as UTF-8.
void append_utf8(std::uint32_t cp, std::string& out);

// Appends the characters of a checked string's text between its quotes, its escapes decoded
// (surrogate pairs joined), as UTF-8.
void append_unescaped(std::string_view raw, std::string& out);

}  // namespace json
