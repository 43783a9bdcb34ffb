/*
 * Answers questions about single code points by binary search over sorted constant tables. Range
 * tables hold one entry per run of equal values, so a lookup takes the last entry starting at or
 * before the code point. The decomposition and composition tables hold exact keys, so a miss there
 * yields an empty view or 0. Returned views point into the constant text tables and need no
 * copying.
 */
#include "url/unicode.hpp"

#include <algorithm>

#include "url/unicode_tables.hpp"

namespace url::unicode {

namespace {

// The entry of a table sorted by its first code point that holds `c`: the last one that starts
// at or before it (every table starts at U+0000).
template <class Entry, class First>
const Entry& holding(const Entry* table, std::size_t size, char32_t c, First first) {
  const Entry* end = table + size;
  const Entry* after = std::upper_bound(
      table, end, static_cast<std::uint32_t>(c),
      [&first](std::uint32_t value, const Entry& entry) { return value < first(entry); });
  // upper_bound stops at the first entry past `c`, so the one before it holds `c`. With entries
  // starting at 0, 65 and 91, looking up 70 stops at 91 and steps back to 65.
  return *(after - 1);
}

unsigned range_value(const Range* table, std::size_t size, char32_t c) {
  return holding(table, size, c, [](const Range& r) { return r.first; }).value;
}

}  // namespace

IdnaMapping idna_mapping(char32_t c) {
  const IdnaEntry& entry =
      holding(kIdna, kIdna_size, c, [](const IdnaEntry& e) { return e.first; });
  return IdnaMapping{static_cast<IdnaStatus>(entry.status),
                     std::u32string_view(kIdnaText + entry.offset, entry.length)};
}

unsigned combining_class(char32_t c) {
  return range_value(kCombiningClasses, kCombiningClasses_size, c);
}

std::u32string_view canonical_decomposition(char32_t c) {
  const Decomposition* end = kDecompositions + kDecompositions_size;
  const Decomposition* found = std::lower_bound(
      kDecompositions, end, static_cast<std::uint32_t>(c),
      [](const Decomposition& d, std::uint32_t value) { return d.code_point < value; });
  // lower_bound may stop at the next larger code point, so equality has to be tested.
  if (found == end || found->code_point != c) return {};
  return std::u32string_view(kDecompositionText + found->offset, found->length);
}

char32_t primary_composite(char32_t first, char32_t second) {
  const Composition* end = kCompositions + kCompositions_size;
  const auto key = [](std::uint32_t a, std::uint32_t b) {
    return (static_cast<std::uint64_t>(a) << 32) | b;
  };
  // One 64-bit key orders pairs by first, then by second, which is the order the table must be
  // sorted in.
  const std::uint64_t wanted = key(first, second);
  const Composition* found = std::lower_bound(
      kCompositions, end, wanted,
      [&key](const Composition& c, std::uint64_t k) { return key(c.first, c.second) < k; });
  if (found == end || key(found->first, found->second) != wanted) return 0;
  return static_cast<char32_t>(found->composite);
}

bool is_mark(char32_t c) {
  return range_value(kMarks, kMarks_size, c) != 0;
}

Bidi bidi_class(char32_t c) {
  // The stored number is the enumerator's position, so the order of Bidi and the generated table
  // must change together.
  return static_cast<Bidi>(range_value(kBidiClasses, kBidiClasses_size, c));
}

Joining joining_type(char32_t c) {
  return static_cast<Joining>(range_value(kJoiningTypes, kJoiningTypes_size, c));
}

}  // namespace url::unicode
