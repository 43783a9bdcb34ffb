// The Unicode tables the program is built with, against the Unicode Character Database and
// UTS #46's own files of the same version as the Consortium publishes them (data/unicode, and
// tests/data/unicode for the files only the tests read): the data is whole (every code point
// that DerivedAge.txt assigns is in UnicodeData.txt), the built tables agree with the files
// derived independently of the ones they are built from, and the URL parser passes
// IdnaTestV2.txt with the URL Standard's flags.
#include "url/unicode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/utf8.hpp"
#include "url/url.hpp"

namespace {

constexpr char32_t kEnd = 0x110000;

std::string data_file(const std::string& name) {
  return test_support::read_file(std::string(TERVALIN_UNICODE_DATA) + "/" + name);
}

std::string test_file(const std::string& name) {
  return test_support::read_file(std::string(TERVALIN_TEST_DATA) + "/unicode/" + name);
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> split(std::string_view text, char by) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(by);
    parts.push_back(trim(text.substr(0, at)));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

char32_t hex(const std::string& text) {
  return static_cast<char32_t>(std::strtoul(text.c_str(), nullptr, 16));
}

// A property of a Character Database file ("RANGE ; VALUE # comment") for every code point,
// `missing` where no line gives one (its @missing lines are not needed here).
std::vector<std::string> property(const std::string& text, const std::string& missing) {
  std::vector<std::string> values(kEnd, missing);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find('#'));
    if (trim(line).empty()) continue;
    const auto fields = split(line, ';');
    const auto dots = fields[0].find("..");
    const char32_t first = hex(fields[0].substr(0, dots));
    const char32_t last = dots == std::string::npos ? first : hex(fields[0].substr(dots + 2));
    for (char32_t c = first; c <= last; ++c) values[c] = fields.at(1);
  }
  return values;
}

// UnicodeData.txt: each assigned code point's fields (NAME, CATEGORY, CCC, BIDI, ...), ranges
// ("<..., First>" and "<..., Last>") filled in.
std::map<char32_t, std::vector<std::string>> unicode_data() {
  std::map<char32_t, std::vector<std::string>> data;
  std::istringstream lines(data_file("UnicodeData.txt"));
  std::optional<char32_t> first;
  for (std::string line; std::getline(lines, line);) {
    auto fields = split(line, ';');
    const char32_t c = hex(fields[0]);
    fields.erase(fields.begin());
    if (fields[0].ends_with(", First>")) {
      first = c;
      continue;
    }
    for (char32_t k = first.value_or(c); k <= c; ++k) data[k] = fields;
    first.reset();
  }
  return data;
}

std::string at(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

using url::unicode::Bidi;
using url::unicode::Joining;

Bidi bidi_of(const std::string& name) {
  static const std::map<std::string, Bidi> names = {
      {"L", Bidi::L},   {"R", Bidi::R},   {"AL", Bidi::AL},  {"AN", Bidi::AN},
      {"EN", Bidi::EN}, {"ES", Bidi::ES}, {"CS", Bidi::CS},  {"ET", Bidi::ET},
      {"ON", Bidi::ON}, {"BN", Bidi::BN}, {"NSM", Bidi::NSM}};
  const auto found = names.find(name);
  return found == names.end() ? Bidi::Other : found->second;
}

Joining joining_of(const std::string& name) {
  static const std::map<std::string, Joining> names = {{"C", Joining::C},
                                                       {"D", Joining::D},
                                                       {"L", Joining::L},
                                                       {"R", Joining::R},
                                                       {"T", Joining::T}};
  const auto found = names.find(name);
  return found == names.end() ? Joining::U : found->second;
}

// The data is whole: every code point that DerivedAge.txt assigns (in any version up to the
// tables' own) is in UnicodeData.txt, and every one that the mapping table lets into a host
// has a general category, a bidi class and its joining type in the built tables.
TEST(UnicodeTables, EveryAssignedCodePointIsThere) {
  const auto data = unicode_data();
  const auto age = property(test_file("DerivedAge.txt"), "");
  const auto category = property(test_file("DerivedGeneralCategory.txt"), "Cn");
  const auto joining = property(data_file("DerivedJoiningType.txt"), "U");
  int assigned = 0;
  for (char32_t c = 0; c < kEnd; ++c) {
    // Noncharacters have an age but are no characters (Cn), and UnicodeData leaves them out.
    if (age[c].empty() || category[c] == "Cn") continue;
    ++assigned;
    ASSERT_EQ(data.count(c), 1u) << at(c) << " (assigned in " << age[c]
                                 << ") is not in UnicodeData";
    EXPECT_EQ(data.at(c)[1], category[c]) << at(c);
  }
  EXPECT_EQ(assigned, 299'382);  // Unicode 17.0's assigned code points, noncharacters aside
  int allowed = 0;
  for (char32_t c = 0; c < kEnd; ++c) {
    const auto status = url::unicode::idna_mapping(c).status;
    if (status == url::unicode::IdnaStatus::Disallowed ||
        status == url::unicode::IdnaStatus::Ignored) {
      continue;
    }
    ++allowed;
    const auto found = data.find(c);
    ASSERT_NE(found, data.end()) << at(c) << " is allowed in hosts but not assigned";
    EXPECT_NE(found->second[1], "Cn") << at(c);
    EXPECT_EQ(url::unicode::bidi_class(c), bidi_of(found->second[3])) << at(c);
    EXPECT_EQ(url::unicode::joining_type(c), joining_of(joining[c])) << at(c);
  }
  std::printf("%d code points assigned, %d allowed in host names\n", assigned, allowed);
}

// The built tables agree, code point by code point, with the files that the Consortium
// derives separately from the ones the tables are built from: combining classes, marks, and
// bidi classes as UnicodeData.txt gives them.
TEST(UnicodeTables, AgreeWithTheDerivedFiles) {
  const auto ccc = property(test_file("DerivedCombiningClass.txt"), "0");
  const auto category = property(test_file("DerivedGeneralCategory.txt"), "Cn");
  const auto data = unicode_data();
  for (char32_t c = 0; c < kEnd; ++c) {
    ASSERT_EQ(url::unicode::combining_class(c), std::stoul(ccc[c])) << at(c);
    ASSERT_EQ(url::unicode::is_mark(c), category[c].front() == 'M') << at(c);
    const auto found = data.find(c);
    if (found != data.end()) {
      ASSERT_EQ(url::unicode::bidi_class(c), bidi_of(found->second[3])) << at(c);
    }
  }
}

// The generator refuses data that is not whole or not of one version: a UnicodeData.txt without
// a character that the mapping table lets into host names (U+20C1 SAUDI RIYAL SIGN, new in
// 17.0, as in a UnicodeData of 16.0), and a file of another version.
TEST(UnicodeTables, TheGeneratorRefusesDataOfTwoVersions) {
  test_support::TempDir dir;
  for (const char* name : {"IdnaMappingTable.txt", "UnicodeData.txt", "CompositionExclusions.txt",
                           "DerivedBidiClass.txt", "DerivedJoiningType.txt"}) {
    test_support::write_file(dir / name, data_file(name));
  }
  const auto generate = [&] {
    return test_support::run_process(TERVALIN_UNIGEN, {dir / "out.cpp", dir.path()});
  };
  ASSERT_EQ(generate().status, 0);
  std::string stale = data_file("UnicodeData.txt");
  const auto line = stale.find("20C1;SAUDI RIYAL SIGN");
  ASSERT_NE(line, std::string::npos);
  stale.erase(line, stale.find('\n', line) + 1 - line);
  test_support::write_file(dir / "UnicodeData.txt", stale);
  const auto without = generate();
  EXPECT_EQ(without.status, 1);
  EXPECT_EQ(without.err,
            "tervalin-unigen: UnicodeData.txt lacks U+20C1, which IdnaMappingTable.txt lets into "
            "host names: the files are not of one Unicode version\n");
  test_support::write_file(dir / "UnicodeData.txt", data_file("UnicodeData.txt"));
  std::string older = data_file("DerivedJoiningType.txt");
  older.replace(older.find("17.0.0"), 6, "16.0.0");
  test_support::write_file(dir / "DerivedJoiningType.txt", older);
  const auto mixed = generate();
  EXPECT_EQ(mixed.status, 1);
  EXPECT_NE(mixed.err.find("is Unicode 16.0.0, not 17.0.0"), std::string::npos) << mixed.err;
}

// "\u05D0" and "\x{1F4A9}" escapes of IdnaTestV2.txt as UTF-8; nullopt for a surrogate, which
// no URL string can hold.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (std::size_t k = 0; k < text.size();) {
    if (text.compare(k, 2, "\\u") != 0 && text.compare(k, 3, "\\x{") != 0) {
      out.push_back(text[k++]);
      continue;
    }
    const bool braced = text[k + 1] == 'x';
    const std::size_t start = k + (braced ? 3 : 2);
    const std::size_t end = braced ? text.find('}', start) : start + 4;
    const char32_t c = hex(std::string(text.substr(start, end - start)));
    if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
    test_support::append_utf8(c, out);
    k = end + (braced ? 1 : 0);
  }
  return out;
}

// The status codes that the URL Standard's flags turn off: CheckHyphens (V2, V3),
// UseSTD3ASCIIRules (U1), VerifyDnsLength (A4_1, A4_2, and X4_2, its empty label).
bool fails_for_urls(const std::string& statuses) {
  static const std::set<std::string> ignored = {"V2", "V3", "U1", "A4_1", "A4_2", "X4_2"};
  const std::string inside = statuses.size() > 2 ? statuses.substr(1, statuses.size() - 2) : "";
  for (const std::string& code : split(inside, ',')) {
    if (!code.empty() && ignored.count(code) == 0) return true;
  }
  return false;
}

// What "https://INPUT/x" would carry to the host parser as something else than the host,
// or take out before it: a character that ends the host, introduces userinfo or a port, an
// IPv6 literal, a percent-escape, or white space the URL parser removes.
bool has_url_syntax(const std::string& input) {
  return input.find_first_of("\t\n\r/\\?#@:%[]") != std::string::npos ||
         static_cast<unsigned char>(input.front()) <= 0x20 ||
         static_cast<unsigned char>(input.back()) <= 0x20;
}

bool forbidden_in_a_domain(const std::string& ascii) {
  for (const char ch : ascii) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F ||
        std::string_view("#%/:<>?@[\\]^|").find(ch) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether the host's last label is a number, which sends it to the IPv4 parser (the URL
// Standard's "ends in a number"); urltestdata covers those hosts.
bool ends_in_a_number(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  const std::string last =
      host.substr(host.rfind('.') == std::string::npos ? 0 : host.rfind('.') + 1);
  if (last.empty()) return false;
  if (last.find_first_not_of("0123456789") == std::string::npos) return true;
  return (last.starts_with("0x") || last.starts_with("0X")) &&
         last.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
}

// UTS #46's conformance file of the tables' version, with the URL Standard's flags: toAsciiN
// (nontransitional) and its status, the codes of turned-off checks ignored, through the host of
// "https://INPUT/x", where the host parser's own rules (an ASCII domain only lower-cased,
// forbidden code points, an empty host) apply around it.
TEST(UnicodeTables, IdnaTestV2ThroughTheUrlParser) {
  std::istringstream lines(test_file("IdnaTestV2.txt"));
  int checked = 0;
  int refused = 0;
  for (std::string line; std::getline(lines, line);) {
    line = line.substr(0, line.find(" #"));
    if (trim(line).empty() || line.front() == '#') continue;
    auto columns = split(line, ';');
    columns.resize(7);
    const auto source = unescape(columns[0] == "\"\"" ? "" : columns[0]);
    if (!source || source->empty() || has_url_syntax(*source)) continue;
    const std::string to_unicode = columns[1].empty() ? columns[0] : columns[1];
    const std::string unicode_status = columns[2].empty() ? "[]" : columns[2];
    const std::string ascii = columns[3].empty() ? to_unicode : columns[3];
    const std::string ascii_status = columns[4].empty() ? unicode_status : columns[4];
    // An ASCII domain is only lower-cased (the URL Standard's "domain to ASCII", as WPT's
    // toascii.json has it since 2026): no label of it goes through UTS #46.
    const bool ascii_source = std::all_of(source->begin(), source->end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80;
    });
    std::optional<std::string> expected = unescape(ascii == "\"\"" ? "" : ascii);
    if (ascii_source) {
      expected = *source;
      for (char& c : *expected) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const bool fails = (!ascii_source && fails_for_urls(ascii_status)) || !expected ||
                       expected->empty() || forbidden_in_a_domain(*expected);
    if (!fails && ends_in_a_number(*expected)) continue;
    SCOPED_TRACE("line: " + line);
    ++checked;
    const auto parsed = url::Url::parse("https://" + *source + "/x");
    if (fails) {
      ++refused;
      EXPECT_FALSE(parsed) << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostname(), *expected);
  }
  std::printf("IdnaTestV2.txt: %d cases checked, %d of them refused\n", checked, refused);
  EXPECT_GT(checked, 5000);
}

}  // namespace
