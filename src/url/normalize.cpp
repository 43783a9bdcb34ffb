/*
 * Normalises in three passes over one buffer: decompose fills it, order sorts its combining marks,
 * and compose rewrites it in place. The sequence matters, since compose judges blocking by the
 * classes that order has sorted. Hangul is handled by arithmetic, everything else by the lookups
 * of url/unicode.hpp.
 */
#include "url/normalize.hpp"

#include <algorithm>

#include "url/unicode.hpp"

namespace url::unicode {

namespace {

// Hangul syllables decompose and compose by arithmetic (Unicode §3.12).
constexpr char32_t kSBase = 0xAC00;
constexpr char32_t kLBase = 0x1100;
constexpr char32_t kVBase = 0x1161;
// One below the first trailing consonant, so that offset 0 means a syllable without one.
constexpr char32_t kTBase = 0x11A7;
constexpr char32_t kLCount = 19;
constexpr char32_t kVCount = 21;
constexpr char32_t kTCount = 28;
constexpr char32_t kNCount = kVCount * kTCount;
constexpr char32_t kSCount = kLCount * kNCount;

void decompose(char32_t c, std::u32string& out) {
  if (c >= kSBase && c < kSBase + kSCount) {
    // U+D55C has index 10588: 10588 / 588 = 18, then 4 / 28 = 0, then 10588 % 28 = 4, giving
    // U+1112 U+1161 U+11AB.
    const char32_t index = c - kSBase;
    out.push_back(kLBase + index / kNCount);
    out.push_back(kVBase + (index % kNCount) / kTCount);
    if (index % kTCount != 0) out.push_back(kTBase + index % kTCount);
    return;
  }
  // The parts are appended without being decomposed again, so the lookup has to give full
  // decompositions.
  const std::u32string_view parts = canonical_decomposition(c);
  if (parts.empty()) {
    out.push_back(c);
  } else {
    out.append(parts);
  }
}

// Each run of non-starters sorted by combining class, stably.
void order(std::u32string& text) {
  std::size_t k = 0;
  while (k < text.size()) {
    if (combining_class(text[k]) == 0) {
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < text.size() && combining_class(text[end]) != 0) ++end;
    // Stability keeps marks of equal class in their given order, which is significant in canonical
    // ordering.
    std::stable_sort(text.begin() + static_cast<std::ptrdiff_t>(k),
                     text.begin() + static_cast<std::ptrdiff_t>(end), [](char32_t a, char32_t b) {
                       return combining_class(a) < combining_class(b);
                     });
    k = end;
  }
}

char32_t composite(char32_t first, char32_t second) {
  if (first >= kLBase && first < kLBase + kLCount && second >= kVBase &&
      second < kVBase + kVCount) {
    return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
  }
  // Only a syllable without a trailing consonant can take one; compose gets here after joining the
  // first two jamo.
  if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 &&
      second > kTBase && second < kTBase + kTCount) {
    return first + (second - kTBase);
  }
  return primary_composite(first, second);
}

// The canonical composition algorithm (UAX #15 §X): each character joins the last starter
// unless something between them blocks it.
void compose(std::u32string& text) {
  if (text.empty()) return;
  std::size_t starter = std::u32string::npos;
  // The write position never passes `k`, so no unread character is overwritten.
  std::size_t out = 0;
  unsigned last_class = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char32_t c = text[k];
    const unsigned ccc = combining_class(c);
    if (starter != std::u32string::npos) {
      // Blocked when a character between has a class of 0 or one at least as high.
      const bool blocked = out != starter + 1 && (last_class == 0 || last_class >= ccc);
      if (!blocked) {
        if (const char32_t joined = composite(text[starter], c); joined != 0) {
          text[starter] = joined;
          // The joined character is not kept, so `out` and `last_class` stay as they were for the
          // next one.
          continue;
        }
      }
    }
    if (ccc == 0) starter = out;
    last_class = ccc;
    text[out++] = c;
  }
  text.resize(out);
}

}  // namespace

std::u32string nfc(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (const char32_t c : text) decompose(c, out);
  order(out);
  compose(out);
  return out;
}

bool is_nfc(std::u32string_view text) {
  return nfc(text) == text;
}

}  // namespace url::unicode
