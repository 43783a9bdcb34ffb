// Writes the C++ tables that host names are converted with, at build time, from data/unicode
// (the Unicode Character Database's and UTS #46's own text files, one Unicode version):
//   tervalin-unigen OUT.cpp DATA_DIR
// The IDNA mapping table (each code point's status and mapping, IdnaMappingTable.txt), and
// from the Character Database: canonical decompositions (fully expanded), canonical combining
// classes, the primary composites that NFC composes (Full_Composition_Exclusion left out), the
// marks (General_Category M) from UnicodeData.txt and CompositionExclusions.txt, bidi classes
// (DerivedBidiClass.txt) and joining types (DerivedJoiningType.txt), each with the defaults
// that its @missing lines give. Each table is sorted by code point and made of ranges where the
// data is, so that a lookup is one binary search.
//
// The data must be whole and of one version: every file names the same version in its first
// line (UnicodeData.txt has none), and every code point that the mapping table lets into a
// host (valid, mapped, deviation) must be assigned in UnicodeData.txt; otherwise nothing is
// written.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "util/file.hpp"
#include "util/text.hpp"

namespace {

std::string read_text(const std::string& dir, const std::string& name) {
  auto text = util::read_file(dir + "/" + name);
  if (!text) throw std::runtime_error("cannot read " + name + ": " + text.error().message);
  return std::move(*text);
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

char32_t hex(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 6)
    throw std::runtime_error("not a code point: " + std::string(text));
  std::uint32_t value = 0;
  for (const char c : text) {
    const int digit = util::hex_value(static_cast<unsigned char>(c));
    if (digit < 0) throw std::runtime_error("not a code point: " + std::string(text));
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  if (value > 0x10FFFF) throw std::runtime_error("not a code point: " + std::string(text));
  return static_cast<char32_t>(value);
}

std::u32string hex_list(std::string_view text) {
  std::u32string points;
  std::istringstream words{std::string(text)};
  for (std::string word; words >> word;) points.push_back(hex(word));
  return points;
}

// "0041..005A" or "00AA".
std::pair<char32_t, char32_t> range_of(std::string_view text) {
  const auto dots = text.find("..");
  if (dots == std::string_view::npos) {
    const char32_t c = hex(text);
    return {c, c};
  }
  return {hex(text.substr(0, dots)), hex(text.substr(dots + 2))};
}

// One line of a Character Database file: the code points and the fields after them.
struct Line {
  char32_t first;
  char32_t last;
  std::vector<std::string_view> fields;  // trimmed
};

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto semicolon = text.find(';');
    fields.push_back(trim(text.substr(0, semicolon)));
    if (semicolon == std::string_view::npos) return fields;
    text.remove_prefix(semicolon + 1);
  }
}

// Calls `each` for every data line of a file ("RANGE ; FIELD ; ... # comment"), and `missing`
// for every "# @missing: RANGE; VALUE" line, in the file's order.
template <class Each, class Missing>
void for_each_line(const std::string& text, Each each, Missing missing) {
  std::istringstream lines(text);
  for (std::string raw; std::getline(lines, raw);) {
    std::string_view line(raw);
    if (line.rfind("# @missing:", 0) == 0) {
      auto fields = split_fields(line.substr(11));
      const auto [first, last] = range_of(fields.at(0));
      missing(first, last, fields.at(1));
      continue;
    }
    line = trim(line.substr(0, line.find('#')));
    if (line.empty()) continue;
    auto fields = split_fields(line);
    const auto [first, last] = range_of(fields.front());
    fields.erase(fields.begin());
    each(Line{first, last, std::move(fields)});
  }
}

template <class Each>
void for_each_line(const std::string& text, Each each) {
  for_each_line(text, each, [](char32_t, char32_t, std::string_view) {});
}

// The version a file names in its head ("# DerivedBidiClass-17.0.0.txt", or "# Version:
// 17.0.0" in IdnaMappingTable.txt), or "" when it names none.
std::string version_of(const std::string& text) {
  static const std::regex version(R"((^|[- ])([0-9]+\.[0-9]+\.[0-9]+)(?![0-9]|\.[0-9]))");
  std::smatch found;
  const std::string head = text.substr(0, std::min<std::size_t>(text.size(), 600));
  return std::regex_search(head, found, version) ? found[2].str() : std::string();
}

// --- The IDNA mapping table ---------------------------------------------------------------

struct Mapping {
  char32_t first;
  unsigned status;  // 0 valid, 1 mapped, 2 deviation, 3 ignored, 4 disallowed
  std::u32string to;
};

// IdnaMappingTable.txt: "RANGE ; STATUS [; MAPPING] [; IDNA2008 STATUS]".
std::vector<Mapping> read_mappings(const std::string& text) {
  static const std::map<std::string_view, unsigned> statuses = {
      {"valid", 0}, {"mapped", 1}, {"deviation", 2}, {"ignored", 3}, {"disallowed", 4}};
  std::vector<Mapping> mappings;
  char32_t next = 0;
  for_each_line(text, [&](const Line& line) {
    if (line.first != next) {
      throw std::runtime_error("IdnaMappingTable: a gap before " + std::to_string(line.first));
    }
    next = line.last + 1;
    const auto found = statuses.find(line.fields.at(0));
    if (found == statuses.end()) {
      throw std::runtime_error("IdnaMappingTable: unknown status " + std::string(line.fields[0]));
    }
    const unsigned status = found->second;
    const std::u32string to = line.fields.size() > 1 ? hex_list(line.fields[1]) : std::u32string();
    if (status == 1 || !to.empty()) {
      // Each mapped code point stands alone: its mapping is its own.
      for (char32_t c = line.first; c <= line.last; ++c) mappings.push_back({c, status, to});
    } else if (!mappings.empty() && mappings.back().status == status &&
               mappings.back().to.empty()) {
      // The same status as the range before: one range.
    } else {
      mappings.push_back({line.first, status, {}});
    }
  });
  if (next != 0x110000) throw std::runtime_error("IdnaMappingTable: does not end at U+10FFFF");
  return mappings;
}

// --- Normalization data ---------------------------------------------------------------------

struct Character {
  unsigned ccc = 0;
  bool mark = false;
  std::u32string canonical;  // the one-level canonical decomposition, if any
};

// UnicodeData.txt: "CODE;NAME;CATEGORY;CCC;BIDI;DECOMPOSITION;...", a range as two lines whose
// names end in ", First>" and ", Last>".
std::map<char32_t, Character> read_characters(const std::string& text) {
  std::map<char32_t, Character> characters;
  char32_t range_start = 0;
  bool in_range = false;
  for_each_line(text, [&](const Line& line) {
    const auto& f = line.fields;
    if (f.size() < 5) throw std::runtime_error("UnicodeData: a short line");
    Character c;
    c.ccc = static_cast<unsigned>(std::stoul(std::string(f.at(2))));
    c.mark = !f.at(1).empty() && f[1].front() == 'M';
    if (!f.at(4).empty() && f[4].front() != '<') c.canonical = hex_list(f[4]);
    const std::string_view name = f.at(0);
    if (name.ends_with(", First>")) {
      range_start = line.first;
      in_range = true;
      return;
    }
    const char32_t first = name.ends_with(", Last>") && in_range ? range_start : line.first;
    in_range = false;
    for (char32_t k = first; k <= line.first; ++k) characters[k] = c;
  });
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

// Bidi classes as url/unicode.hpp numbers them; what IDNA does not tell apart is "other". The
// data lines use the short names, the @missing lines the long ones.
unsigned bidi_number(std::string_view name) {
  static const std::map<std::string_view, unsigned> numbers = {{"L", 1},
                                                               {"R", 2},
                                                               {"AL", 3},
                                                               {"AN", 4},
                                                               {"EN", 5},
                                                               {"ES", 6},
                                                               {"CS", 7},
                                                               {"ET", 8},
                                                               {"ON", 9},
                                                               {"BN", 10},
                                                               {"NSM", 11},
                                                               {"Left_To_Right", 1},
                                                               {"Right_To_Left", 2},
                                                               {"Arabic_Letter", 3},
                                                               {"Arabic_Number", 4},
                                                               {"European_Number", 5},
                                                               {"European_Separator", 6},
                                                               {"Common_Separator", 7},
                                                               {"European_Terminator", 8},
                                                               {"Other_Neutral", 9},
                                                               {"Boundary_Neutral", 10},
                                                               {"Nonspacing_Mark", 11}};
  const auto found = numbers.find(name);
  return found == numbers.end() ? 0 : found->second;
}

unsigned joining_number(std::string_view name) {
  static const std::map<std::string_view, unsigned> numbers = {{"C", 1},
                                                               {"D", 2},
                                                               {"L", 3},
                                                               {"R", 4},
                                                               {"T", 5},
                                                               {"Join_Causing", 1},
                                                               {"Dual_Joining", 2},
                                                               {"Left_Joining", 3},
                                                               {"Right_Joining", 4},
                                                               {"Transparent", 5}};
  const auto found = numbers.find(name);
  return found == numbers.end() ? 0 : found->second;
}

// A property of a Derived*.txt file over all code points: its @missing defaults first, then
// its data lines.
std::vector<unsigned> by_code_point(const std::string& text, unsigned (*number)(std::string_view)) {
  std::vector<unsigned> values(0x110000, 0);
  const auto fill = [&values](char32_t first, char32_t last, unsigned value) {
    for (char32_t c = first; c <= last; ++c) values[c] = value;
  };
  for_each_line(
      text, [&](const Line& line) { fill(line.first, line.last, number(line.fields.at(0))); },
      [&](char32_t first, char32_t last, std::string_view value) {
        fill(first, last, number(value));
      });
  return values;
}

// The data of one Unicode version: every file names it, and the mapping table lets no code
// point into a host that the Character Database does not assign.
void check_whole(const std::map<std::string, std::string>& files,
                 const std::vector<Mapping>& mappings,
                 const std::map<char32_t, Character>& characters) {
  std::string version;
  for (const auto& [name, text] : files) {
    if (name == "UnicodeData.txt") continue;
    const std::string named = version_of(text);
    if (named.empty()) throw std::runtime_error(name + " names no version");
    if (version.empty()) version = named;
    if (named != version) {
      std::string problem = name;
      problem.append(" is Unicode ").append(named).append(", not ").append(version);
      throw std::runtime_error(problem);
    }
  }
  for (std::size_t k = 0; k < mappings.size(); ++k) {
    if (mappings[k].status == 3 || mappings[k].status == 4) continue;  // ignored, disallowed
    const char32_t last = k + 1 < mappings.size() ? mappings[k + 1].first - 1 : 0x10FFFF;
    for (char32_t c = mappings[k].first; c <= last; ++c) {
      if (characters.count(c) == 0) {
        std::ostringstream text;
        text << "UnicodeData.txt lacks U+" << std::hex << std::uppercase
             << static_cast<std::uint32_t>(c)
             << ", which IdnaMappingTable.txt lets into host names: the files are not of one "
                "Unicode version";
        throw std::runtime_error(text.str());
      }
    }
  }
}

void write_all(std::ostream& out, const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const char* name : {"IdnaMappingTable.txt", "UnicodeData.txt", "CompositionExclusions.txt",
                           "DerivedBidiClass.txt", "DerivedJoiningType.txt"}) {
    files[name] = read_text(dir, name);
  }
  const auto mappings = read_mappings(files["IdnaMappingTable.txt"]);
  const auto characters = read_characters(files["UnicodeData.txt"]);
  check_whole(files, mappings, characters);
  std::set<char32_t> excluded;
  for_each_line(files["CompositionExclusions.txt"], [&excluded](const Line& line) {
    for (char32_t c = line.first; c <= line.last; ++c) excluded.insert(c);
  });
  const auto bidi = by_code_point(files["DerivedBidiClass.txt"], bidi_number);
  const auto joining = by_code_point(files["DerivedJoiningType.txt"], joining_number);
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
