// Text: UTF-8, ASCII case, hex digits, path parts, and what a terminal may be shown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace util {

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// Appends the lossy UTF-8 form of `bytes` to `out`, in one pass.
void append_utf8_lossy(std::string_view bytes, std::string& out);

// Replaces `text` by its lossy UTF-8 form in place; returns false when nothing had to change.
bool make_utf8_lossy(std::string& text);

// Length of the longest prefix of `bytes` (at most `limit` bytes) that does not split a
// UTF-8 sequence: a cut made there never leaves half a character behind.
std::size_t utf8_floor(std::string_view bytes, std::size_t limit);

// The first index at or after `index` that does not fall inside a UTF-8 sequence.
std::size_t utf8_ceil(std::string_view bytes, std::size_t index);

// One character of a UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;
};

// The character that `text` (not empty) starts with, read by its lead byte; a lead byte whose
// sequence does not fit is one character of one byte, the byte's value.
Utf8Char utf8_char_at(std::string_view text);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// An ASCII letter in lower case; every other byte as it is.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lowercase(std::string_view text);

// Whether a byte (as an int: an unsigned char's value, or -1 for none) is an ASCII digit.
constexpr bool is_ascii_digit(int c) {
  return c >= '0' && c <= '9';
}

// The value of a hex digit in either case, or -1 for any other byte.
constexpr int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The hex digit of a value from 0 to 15, in lower or upper case.
constexpr char hex_digit(unsigned value, bool upper = false) {
  return (upper ? "0123456789ABCDEF" : "0123456789abcdef")[value & 0xF];
}
// Bytes as lower-case hex, two digits each.
std::string hex_lower(std::string_view bytes);

// A path's last component and what stands before it: "a/b/c" is {"a/b", "c"}, "c" is {"", "c"},
// "/c" is {"/", "c"}. Nothing is resolved or removed.
struct PathParts {
  std::string_view dir;
  std::string_view name;
};
PathParts split_path(std::string_view path);

// The path without its last component, as a path library's `parent` gives it (trailing
// slashes of either part do not count): "a/b/" and "a//b" give "a", "b" gives "" (the working
// directory), "/b" gives "/"; nullopt for "/" and "".
std::optional<std::string_view> parent_dir(std::string_view path);

// The last component of a path, trailing slashes not counted: "a/b/" gives "b", "/" gives "".
std::string_view base_name(std::string_view path);

// Whether a line feed is a control character to escape or the text's own line structure.
enum class LineFeeds : bool { Escape, Keep };

// The text made harmless for a terminal: every C0 control character but tab (and line feed,
// when kept), DEL and U+0080 to U+009F written as the six characters "\u00xx", lower-case hex.
// A hostile text can then neither move the cursor, set the title nor fake other output.
// Everything else, invalid UTF-8 included, stays as it is.
std::string terminal_safe(std::string_view text, LineFeeds line_feeds);

}  // namespace util
