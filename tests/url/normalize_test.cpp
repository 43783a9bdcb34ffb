// NFC against Unicode's NormalizationTest.txt of the same version as the tables (data/unicode),
// as the Unicode Consortium publishes it (tests/data/unicode).
#include "url/normalize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

std::u32string code_points(std::string_view field) {
  std::u32string out;
  std::istringstream words{std::string(field)};
  for (std::string word; words >> word;) {
    out.push_back(static_cast<char32_t>(std::strtoul(word.c_str(), nullptr, 16)));
  }
  return out;
}

// The five fields of a line "c1;c2;c3;c4;c5; # comment".
std::vector<std::u32string> fields_of(std::string_view line) {
  std::vector<std::u32string> fields;
  while (fields.size() < 5) {
    const auto semicolon = line.find(';');
    if (semicolon == std::string_view::npos) break;
    fields.push_back(code_points(line.substr(0, semicolon)));
    line.remove_prefix(semicolon + 1);
  }
  return fields;
}

std::string hex(std::u32string_view text) {
  std::string out;
  char buffer[12];
  for (const char32_t c : text) {
    std::snprintf(buffer, sizeof buffer, "%s%04X", out.empty() ? "" : " ",
                  static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

// UAX #15's conformance: for every line, c2 == NFC(c1) == NFC(c2) == NFC(c3) and
// c4 == NFC(c4) == NFC(c5); and every code point that Part 1 does not list is its own NFC.
TEST(Nfc, NormalizationTest) {
  std::istringstream lines(
      test_support::read_file(std::string(TERVALIN_TEST_DATA) + "/unicode/NormalizationTest.txt"));
  std::string part;
  std::set<char32_t> in_part1;
  int checked = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '@') {
      part = line.substr(0, line.find(' '));
      continue;
    }
    const auto f = fields_of(line);
    ASSERT_EQ(f.size(), 5u) << line;
    const std::u32string &c1 = f[0], &c2 = f[1], &c3 = f[2], &c4 = f[3], &c5 = f[4];
    SCOPED_TRACE(part + ": " + hex(c1));
    EXPECT_EQ(hex(url::unicode::nfc(c1)), hex(c2));
    EXPECT_EQ(hex(url::unicode::nfc(c2)), hex(c2));
    EXPECT_EQ(hex(url::unicode::nfc(c3)), hex(c2));
    EXPECT_EQ(hex(url::unicode::nfc(c4)), hex(c4));
    EXPECT_EQ(hex(url::unicode::nfc(c5)), hex(c4));
    EXPECT_EQ(url::unicode::is_nfc(c1), c1 == c2);
    if (part == "@Part1") in_part1.insert(c1.front());
    ++checked;
  }
  int unchanged = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if ((c >= 0xD800 && c <= 0xDFFF) || in_part1.count(c) != 0) continue;
    const std::u32string alone(1, c);
    ASSERT_EQ(hex(url::unicode::nfc(alone)), hex(alone));
    ASSERT_TRUE(url::unicode::is_nfc(alone)) << hex(alone);
    ++unchanged;
  }
  std::printf("NormalizationTest.txt: %d lines checked, %d further code points unchanged\n",
              checked, unchanged);
  EXPECT_EQ(checked, 20034);
}

}  // namespace
