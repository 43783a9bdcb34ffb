// The bytes a JSON string holds as they are, eight at a time: shared by the reader, which looks
// for the end of a string, and the writer, which looks for what to escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace json {

// Where the first of the eight bytes at `p` is '"', '\\' or below 0x20, or 8 when none is.
// Each such byte sets the high bit of its lane; a lane after a marked one may be marked too
// (by the borrow of the subtraction), never one before, so the lowest mark is exact.
inline unsigned first_special(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const std::uint64_t quote = w ^ (ones * '"');
  const std::uint64_t backslash = w ^ (ones * '\\');
  const std::uint64_t found =
      (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((w - ones * 0x20) & ~w)) &
      highs;
  if (found == 0) return 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return static_cast<unsigned>(__builtin_ctzll(found)) / 8;
#else
  return static_cast<unsigned>(__builtin_clzll(found)) / 8;
#endif
}

// From `i`, past the bytes that need nothing, a word at a time while eight bytes remain: at the
// first special byte, or within the last seven bytes before `n`.
inline std::size_t skip_plain_words(const char* p, std::size_t i, std::size_t n) {
  while (i + 8 <= n) {
    const unsigned plain = first_special(p + i);
    i += plain;
    if (plain < 8) break;
  }
  return i;
}

}  // namespace json
