// The Unicode properties that host names are converted with (one Unicode version throughout,
// data/unicode): IDNA statuses and mappings, canonical decompositions and compositions,
// combining classes, marks, bidi classes and joining types.
#pragma once

#include <cstdint>
#include <string_view>

namespace url::unicode {

// A code point's status in the IDNA mapping table (UTS #46 §5).
enum class IdnaStatus : std::uint8_t { Valid, Mapped, Deviation, Ignored, Disallowed };

struct IdnaMapping {
  IdnaStatus status;
  std::u32string_view to;  // what a mapped code point becomes
};

IdnaMapping idna_mapping(char32_t c);

// The canonical combining class (0 for a starter).
unsigned combining_class(char32_t c);

// The full canonical decomposition, empty when there is none (Hangul syllables are
// decomposed by their algorithm, not by this).
std::u32string_view canonical_decomposition(char32_t c);

// The primary composite of `first` and `second`, or 0 when they do not compose (Hangul
// excluded, as for canonical_decomposition).
char32_t primary_composite(char32_t first, char32_t second);

// General_Category=Mark (Mn, Mc, Me).
bool is_mark(char32_t c);

// The bidi classes that RFC 5893 tells apart; Other for every other class.
enum class Bidi : std::uint8_t { Other, L, R, AL, AN, EN, ES, CS, ET, ON, BN, NSM };
Bidi bidi_class(char32_t c);

// Joining_Type, as RFC 5892's CONTEXTJ rule reads it; U (non-joining) for the rest.
enum class Joining : std::uint8_t { U, C, D, L, R, T };
Joining joining_type(char32_t c);

}  // namespace url::unicode
