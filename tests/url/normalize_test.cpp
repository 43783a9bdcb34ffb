// NFC against Unicode's NormalizationTest of the same version as the tables (data/unicode).
#include "url/normalize.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "json/read.hpp"
#include "support/temp_dir.hpp"

namespace {

std::u32string code_points(const json::Value* sequence) {
  std::u32string out;
  if (sequence == nullptr) return out;
  for (const json::Value& hex : sequence->items()) {
    out.push_back(
        static_cast<char32_t>(std::strtoul(std::string(hex.as_string()).c_str(), nullptr, 16)));
  }
  return out;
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
  auto data = json::read_document(
      test_support::read_file(std::string(TERVALIN_UNICODE_DATA) + "/NormalizationTest.json"));
  ASSERT_TRUE(data);
  const json::Value* lines = data->find("NormalizationTest");
  ASSERT_NE(lines, nullptr);
  std::string part;
  std::set<char32_t> in_part1;
  int checked = 0;
  for (const json::Value& line : lines->items()) {
    const json::Value* source = line.find("sourceSequence");
    ASSERT_NE(source, nullptr);
    if (source->items().front().as_string().front() == '@') {
      part = source->items().front().as_string();
      continue;
    }
    const std::u32string c1 = code_points(source);
    const std::u32string c2 = code_points(line.find("NFCSequence"));
    const std::u32string c3 = code_points(line.find("NFDSequence"));
    const std::u32string c4 = code_points(line.find("NFKCSequence"));
    const std::u32string c5 = code_points(line.find("NFKDSequence"));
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
  std::printf("NormalizationTest.json: %d lines checked, %d further code points unchanged\n",
              checked, unchanged);
  EXPECT_EQ(checked, 19965);
}

}  // namespace
