// The Unicode tables that tools/unigen generates at build time from data/unicode (declared
// here, defined in build*/generated/unicode_tables.cpp). url/unicode.hpp is how code reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace url::unicode {

// A code point's IDNA status from `first` up to the next entry's first; a mapped code point
// has an entry of its own, its mapping `length` code points of kIdnaText from `offset`
// (mappings that are alike are stored once).
struct IdnaEntry {
  std::uint32_t first : 24;
  std::uint32_t status : 8;
  std::uint16_t offset;
  std::uint16_t length;
};

// A code point's full canonical decomposition: `length` code points of kDecompositionText
// from `offset`.
struct Decomposition {
  std::uint32_t code_point : 24;
  std::uint32_t length : 8;
  std::uint32_t offset;
};

// A primary composite: `first` followed by `second` composes to `composite`.
struct Composition {
  std::uint32_t first;
  std::uint32_t second;
  std::uint32_t composite;
};

// A property's value from `first` up to the next range's first.
struct Range {
  std::uint32_t first : 24;
  std::uint32_t value : 8;
};

extern const IdnaEntry kIdna[];
extern const std::size_t kIdna_size;
extern const char32_t kIdnaText[];
extern const Decomposition kDecompositions[];
extern const std::size_t kDecompositions_size;
extern const char32_t kDecompositionText[];
extern const Composition kCompositions[];
extern const std::size_t kCompositions_size;
extern const Range kCombiningClasses[];
extern const std::size_t kCombiningClasses_size;
extern const Range kMarks[];
extern const std::size_t kMarks_size;
extern const Range kBidiClasses[];
extern const std::size_t kBidiClasses_size;
extern const Range kJoiningTypes[];
extern const std::size_t kJoiningTypes_size;

}  // namespace url::unicode
