#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

// The system's description of an error number followed by " (os error N)".
std::string os_error_text(int error_number);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Replaces `text` by its lossy UTF-8 form in place; returns false when nothing had to change.
bool make_utf8_lossy(std::string& text);

// Length of the longest prefix of `bytes` (at most `limit` bytes) that does not split a
// UTF-8 sequence: a cut made there never leaves half a character behind.
std::size_t utf8_floor(std::string_view bytes, std::size_t limit);

}  // namespace util
