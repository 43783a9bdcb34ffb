// Writes the C++ tables that host names are converted with, at build time, from data/unicode
// (one Unicode version throughout):
//   tervalin-unigen OUT.cpp DATA_DIR
// The IDNA mapping table (each code point's status and mapping), and from the Unicode
// Character Database: canonical decompositions (fully expanded), canonical combining classes,
// the primary composites that NFC composes (Full_Composition_Exclusion left out), the marks
// (General_Category M), bidi classes and joining types. Each table is sorted by code point and
// made of ranges where the data is, so that a lookup is one binary search.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "util/file.hpp"
#include "util/text.hpp"

namespace {

using json::Value;

Value load(const std::string& dir, const std::string& name, std::string_view member) {
  auto text = util::read_file(dir + "/" + name);
  if (!text) throw std::runtime_error("cannot read " + name + ": " + text.error().message);
  auto document = json::read_document(*text);
  if (!document) throw std::runtime_error(name + ": " + document.error().message);
  if (member.empty()) return std::move(*document);
  const Value* inner = document->find(member);
  if (inner == nullptr || !inner->is_array())
    throw std::runtime_error(name + ": no " + std::string(member));
  return *inner;
}

char32_t hex(std::string_view text) {
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = util::hex_value(static_cast<unsigned char>(c));
    if (digit < 0) throw std::runtime_error("not a code point: " + std::string(text));
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return static_cast<char32_t>(value);
}

std::vector<char32_t> hex_list(std::string_view text) {
  std::vector<char32_t> points;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) points.push_back(hex(word));
  return points;
}

// "range": ["0041", "005A"] or ["00AA"].
std::pair<char32_t, char32_t> range_of(const Value& entry) {
  const auto& items = entry.find("range")->items();
  const char32_t first = hex(items.front().as_string());
  return {first, items.size() > 1 ? hex(items[1].as_string()) : first};
}

std::string field(const Value& entry, std::string_view name) {
  const Value* value = entry.find(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// --- The IDNA mapping table ---------------------------------------------------------------

struct Mapping {
  char32_t first;
  unsigned status;  // 0 valid, 1 mapped, 2 deviation, 3 ignored, 4 disallowed
  std::u32string to;
};

std::u32string utf32(std::string_view utf8) {
  std::u32string out;
  while (!utf8.empty()) {
    const auto c = util::utf8_char_at(utf8);
    out.push_back(static_cast<char32_t>(c.code_point));
    utf8.remove_prefix(c.length);
  }
  return out;
}

// The table's entries: [code point or [first, last], status, mapping?], the status as the
// package numbers it (1 mapped, 2 valid, 3 disallowed, 6 deviation, 7 ignored).
std::vector<Mapping> read_mappings(const std::string& dir) {
  const Value table = load(dir, "IdnaMappingTable.json", "");
  std::vector<Mapping> mappings;
  char32_t next = 0;
  for (const Value& entry : table.items()) {
    const auto& items = entry.items();
    const Value& where = items[0];
    const char32_t first =
        static_cast<char32_t>(where.is_array() ? where.items()[0].as_u64() : where.as_u64());
    const char32_t last =
        static_cast<char32_t>(where.is_array() ? where.items()[1].as_u64() : where.as_u64());
    if (first != next)
      throw std::runtime_error("IdnaMappingTable: a gap before " + std::to_string(first));
    next = last + 1;
    unsigned status = 0;
    switch (items[1].as_u64()) {
      case 2:
        status = 0;
        break;
      case 1:
        status = 1;
        break;
      case 6:
        status = 2;
        break;
      case 7:
        status = 3;
        break;
      case 3:
        status = 4;
        break;
      default:
        throw std::runtime_error("IdnaMappingTable: unknown status");
    }
    const std::u32string to =
        items.size() > 2 && items[2].is_string() ? utf32(items[2].as_string()) : std::u32string();
    if (status == 1 || !to.empty()) {
      // Each mapped code point stands alone: its mapping is its own.
      for (char32_t c = first; c <= last; ++c) mappings.push_back({c, status, to});
    } else if (!mappings.empty() && mappings.back().status == status &&
               mappings.back().to.empty()) {
      // The same status as the range before: one range.
    } else {
      mappings.push_back({first, status, {}});
    }
  }
  if (next != 0x110000) throw std::runtime_error("IdnaMappingTable: does not end at U+10FFFF");
  return mappings;
}

// --- Normalization data ---------------------------------------------------------------------

struct Character {
  unsigned ccc = 0;
  bool mark = false;
  std::vector<char32_t> canonical;  // the one-level canonical decomposition, if any
};

std::map<char32_t, Character> read_characters(const std::string& dir) {
  std::map<char32_t, Character> characters;
  const Value data = load(dir, "UnicodeData.json", "UnicodeData");
  for (const Value& entry : data.items()) {
    Character c;
    const std::string ccc = field(entry, "canonicalCombiningClass");
    c.ccc = ccc.empty() ? 0 : static_cast<unsigned>(std::stoul(ccc));
    c.mark = field(entry, "category").rfind('M', 0) == 0;
    const std::string decomposition = field(entry, "characterDecompositionMapping");
    if (!decomposition.empty() && decomposition[0] != '<') c.canonical = hex_list(decomposition);
    characters[hex(field(entry, "codepoint"))] = c;
  }
  return characters;
}

void expand(const std::map<char32_t, Character>& characters, char32_t c, std::u32string& out) {
  const auto found = characters.find(c);
  if (found == characters.end() || found->second.canonical.empty()) {
    out.push_back(c);
    return;
  }
  for (const char32_t part : found->second.canonical) expand(characters, part, out);
}

// The composites NFC makes: every canonical decomposition into two, unless the character is a
// full composition exclusion (listed, a singleton, or a non-starter decomposition).
std::map<std::pair<char32_t, char32_t>, char32_t> compositions(
    const std::map<char32_t, Character>& characters, const std::set<char32_t>& excluded) {
  std::map<std::pair<char32_t, char32_t>, char32_t> pairs;
  const auto ccc = [&characters](char32_t c) {
    const auto found = characters.find(c);
    return found == characters.end() ? 0u : found->second.ccc;
  };
  for (const auto& [c, character] : characters) {
    if (character.canonical.size() != 2 || excluded.count(c) != 0) continue;
    if (character.ccc != 0 || ccc(character.canonical[0]) != 0) continue;  // non-starter
    pairs[{character.canonical[0], character.canonical[1]}] = c;
  }
  return pairs;
}

// --- Writing --------------------------------------------------------------------------------

// Ranges of a property over code points: each (first, value) holds up to the next first.
template <class Lookup>
std::vector<std::pair<char32_t, unsigned>> ranges(Lookup value_of) {
  std::vector<std::pair<char32_t, unsigned>> out;
  for (char32_t c = 0; c < 0x110000; ++c) {
    const unsigned value = value_of(c);
    if (out.empty() || out.back().second != value) out.emplace_back(c, value);
  }
  return out;
}

void write_ranges(std::ostream& out, const char* name,
                  const std::vector<std::pair<char32_t, unsigned>>& table) {
  out << "extern const Range " << name << "[];\nconst Range " << name << "[] = {";
  std::size_t column = 0;
  for (const auto& [first, value] : table) {
    if (value > 0xFF) throw std::runtime_error(std::string(name) + ": a value past 255");
    out << (column++ % 6 == 0 ? "\n    " : " ") << "{0x" << std::hex
        << static_cast<std::uint32_t>(first) << std::dec << ", " << value << "},";
  }
  out << "\n};\nextern const std::size_t " << name << "_size;\nconst std::size_t " << name
      << "_size = " << table.size() << ";\n\n";
}

// Where `text` sits in `blob`, appended unless an earlier mapping holds it already.
std::size_t place(std::u32string& blob, const std::u32string& text) {
  const std::size_t found = text.empty() ? 0 : blob.find(text);
  if (found != std::u32string::npos) return found;
  blob += text;
  return blob.size() - text.size();
}

void write_mappings(std::ostream& out, const std::vector<Mapping>& mappings) {
  std::u32string blob;
  out << "extern const IdnaEntry kIdna[];\nconst IdnaEntry kIdna[] = {";
  std::size_t column = 0;
  for (const Mapping& m : mappings) {
    const std::size_t offset = place(blob, m.to);
    if (offset > 0xFFFF || m.to.size() > 0xFFFF) throw std::runtime_error("mapping text too long");
    out << (column++ % 4 == 0 ? "\n    " : " ") << "{0x" << std::hex
        << static_cast<std::uint32_t>(m.first) << std::dec << ", " << m.status << ", " << offset
        << ", " << m.to.size() << "},";
  }
  out << "\n};\nextern const std::size_t kIdna_size;\nconst std::size_t kIdna_size = "
      << mappings.size()
      << ";\n\nextern const char32_t kIdnaText[];\nconst char32_t kIdnaText[] = {";
  for (std::size_t k = 0; k < blob.size(); ++k) {
    out << (k % 12 == 0 ? "\n    " : " ") << "0x" << std::hex << static_cast<std::uint32_t>(blob[k])
        << std::dec << ",";
  }
  out << "\n    0};  // never empty\n\n";
}

void write_decompositions(std::ostream& out, const std::map<char32_t, Character>& characters) {
  std::u32string blob;
  out << "extern const Decomposition kDecompositions[];\nconst Decomposition kDecompositions[] = {";
  std::size_t count = 0;
  for (const auto& [c, character] : characters) {
    if (character.canonical.empty()) continue;
    std::u32string full;
    expand(characters, c, full);
    if (full.size() > 0xFF) throw std::runtime_error("decomposition too long");
    out << (count++ % 4 == 0 ? "\n    " : " ") << "{0x" << std::hex << static_cast<std::uint32_t>(c)
        << std::dec << ", " << full.size() << ", " << blob.size() << "},";
    blob += full;
  }
  out << "\n};\nextern const std::size_t kDecompositions_size;\nconst std::size_t "
         "kDecompositions_size = "
      << count
      << ";\n\nextern const char32_t kDecompositionText[];\nconst char32_t kDecompositionText[] = "
         "{";
  for (std::size_t k = 0; k < blob.size(); ++k) {
    out << (k % 12 == 0 ? "\n    " : " ") << "0x" << std::hex << static_cast<std::uint32_t>(blob[k])
        << std::dec << ",";
  }
  out << "\n};\n\n";
}

void write_compositions(std::ostream& out,
                        const std::map<std::pair<char32_t, char32_t>, char32_t>& pairs) {
  out << "extern const Composition kCompositions[];\nconst Composition kCompositions[] = {";
  std::size_t count = 0;
  for (const auto& [parts, composite] : pairs) {
    out << (count++ % 3 == 0 ? "\n    " : " ") << "{0x" << std::hex
        << static_cast<std::uint32_t>(parts.first) << ", 0x"
        << static_cast<std::uint32_t>(parts.second) << ", 0x"
        << static_cast<std::uint32_t>(composite) << std::dec << "},";
  }
  out << "\n};\nextern const std::size_t kCompositions_size;\nconst std::size_t kCompositions_size "
         "= "
      << pairs.size() << ";\n\n";
}

// Bidi classes as url/unicode.hpp numbers them; what IDNA does not tell apart is "other".
unsigned bidi_number(const std::string& name) {
  static const std::map<std::string, unsigned> numbers = {
      {"L", 1},  {"R", 2},  {"AL", 3}, {"AN", 4},  {"EN", 5},  {"ES", 6},
      {"CS", 7}, {"ET", 8}, {"ON", 9}, {"BN", 10}, {"NSM", 11}};
  const auto found = numbers.find(name);
  return found == numbers.end() ? 0 : found->second;
}

unsigned joining_number(const std::string& name) {
  static const std::map<std::string, unsigned> numbers = {
      {"C", 1}, {"D", 2}, {"L", 3}, {"R", 4}, {"T", 5}};
  const auto found = numbers.find(name);
  return found == numbers.end() ? 0 : found->second;
}

// A property given as ranges in a file ("range" and `key` of each entry), over all code points.
std::vector<unsigned> by_code_point(const Value& entries, std::string_view key,
                                    unsigned (*number)(const std::string&)) {
  std::vector<unsigned> values(0x110000, 0);
  for (const Value& entry : entries.items()) {
    const auto [first, last] = range_of(entry);
    const unsigned value = number(field(entry, key));
    for (char32_t c = first; c <= last; ++c) values[c] = value;
  }
  return values;
}

void write_all(std::ostream& out, const std::string& dir) {
  const auto mappings = read_mappings(dir);
  const auto characters = read_characters(dir);
  std::set<char32_t> excluded;
  const Value exclusions = load(dir, "CompositionExclusions.json", "CompositionExclusions");
  for (const Value& c : exclusions.items()) excluded.insert(hex(c.as_string()));
  const auto bidi =
      by_code_point(load(dir, "DerivedBidiClass.json", "DerivedBidiClass"), "class", bidi_number);
  const auto joining = by_code_point(load(dir, "DerivedJoiningType.json", "DerivedJoiningType"),
                                     "type", joining_number);
  out << "// Generated at build time by tools/unigen from data/unicode. Do not edit.\n"
         "#include \"url/unicode_tables.hpp\"\n\nnamespace url::unicode {\n\n";
  write_mappings(out, mappings);
  write_decompositions(out, characters);
  write_compositions(out, compositions(characters, excluded));
  const auto property = [&characters](auto pick) {
    return ranges([&](char32_t c) {
      const auto found = characters.find(c);
      return found == characters.end() ? 0u : pick(found->second);
    });
  };
  write_ranges(out, "kCombiningClasses", property([](const Character& c) { return c.ccc; }));
  write_ranges(out, "kMarks", property([](const Character& c) { return c.mark ? 1u : 0u; }));
  write_ranges(out, "kBidiClasses", ranges([&bidi](char32_t c) { return bidi[c]; }));
  write_ranges(out, "kJoiningTypes", ranges([&joining](char32_t c) { return joining[c]; }));
  out << "}  // namespace url::unicode\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tervalin-unigen OUT.cpp DATA_DIR\n";
    return 2;
  }
  try {
    std::ostringstream table;
    write_all(table, argv[2]);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << table.str();
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& error) {
    std::cerr << "tervalin-unigen: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
