// The bytes a JSON string holds as they are, eight at a time: shared by the reader, which looks
// for the end of a string, and the writer, which looks for what to escape.
#pragma once

#include <cstdint>
#include <cstring>

namespace json {

// True when none of the eight bytes at `p` is '"', '\\' or below 0x20. A word with such a
// byte is always false; a word without one may be false too (the borrow of the subtraction
// can mark a byte after a real one), so a false answer is checked byte by byte.
inline bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t found =
      ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w);
  return (found & highs) == 0;
}

}  // namespace json
