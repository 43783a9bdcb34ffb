// The bytes a JSON string holds as they are, eight at a time: shared by the reader, which looks
// for the end of a string, and the writer, which looks for what to escape.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// From `i`, past the bytes that need nothing, sixteen at a time (SSE2, which every x86-64 has)
// and then a word at a time while eight bytes remain: at the first special byte, or within
// the last seven bytes before `n`.
inline std::size_t skip_plain_words(const char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // Unsigned bytes below 0x20 are, with their high bit flipped, signed ones below -96.
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i control = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                     _mm_cmplt_epi8(_mm_xor_si128(v, flip), control));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return i + static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i + 8 <= n) {
    const unsigned plain = first_special(p + i);
    i += plain;
    if (plain < 8) break;
  }
  return i;
}

}  // namespace json
