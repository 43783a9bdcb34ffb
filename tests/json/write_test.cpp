/*
 * Exercises the JSON writer at three levels: the text of a single double, the quoting of a single
 * string, and the layout of whole documents in the pretty and compact styles. The number and
 * string tests append to an empty string and compare it with a table of expected texts. The layout
 * tests get their values from the reader, so a reader failure stops them at an ASSERT before
 * anything is written. The last test closes the circle by reading written doubles back and asking
 * for exactly the same value.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "json/read.hpp"

namespace {

TEST(WriteDouble, NumberText) {
  struct Case {
    double value;
    const char* text;
  };
  // The rows sit on both sides of each change of notation: 0.000015 is written plainly but
  // 0.0000015 as 1.5e-6, and 1.5e15 plainly but 1e16 with an exponent. Whole values in plain
  // notation keep ".0", which marks them as doubles. NaN and the infinities have no JSON form and
  // become null.
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {5.0, "5.0"},
      {-5.0, "-5.0"},
      {100.0, "100.0"},
      {123.45, "123.45"},
      {0.1, "0.1"},
      {0.001, "0.001"},
      {0.00001, "0.00001"},
      {0.000015, "0.000015"},
      {0.0000015, "1.5e-6"},
      {1e15, "1000000000000000.0"},
      {1.5e15, "1500000000000000.0"},
      {1e16, "1e+16"},
      {1.25e16, "1.25e+16"},
      {1e100, "1e+100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::append_double(c.value, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(WriteString, Escapes) {
  // The value is a std::string so that a row can hold a NUL: built with an explicit length of 3,
  // "\x00\x1b\x1f" keeps its first byte instead of ending there.
  struct Case {
    std::string value;
    std::string text;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x1b\x1f", 3), "\"\\u0000\\u001b\\u001f\""},
      {"/\x7f", "\"/\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::append_quoted(c.value, out);
    EXPECT_EQ(out, c.text);
  }
}

// Long strings are scanned a word at a time: each byte that needs an escape is found at every
// place in the word and in the tail, beside bytes at and above 0x80 that never do.
TEST(WriteString, EscapesAtEveryPlaceOfALongString) {
  const std::pair<char, std::string> specials[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}, {'\n', "\\n"}};
  for (const auto& [byte, escape] : specials) {
    // Covers all 21 positions. With eight-byte words, 0 to 15 fall in two full words and 16 to 20
    // in the tail.
    for (std::size_t at = 0; at < 21; ++at) {
      std::string value =
          "\xC3\xA9"
          "abcdefgh"
          "\xF0\x9F\x98\x80"
          "ijklmno";  // 21 bytes
      // This may overwrite part of a multi-byte character. The bytes left over must still be
      // copied unchanged, which is what expected asks for.
      value[at] = byte;
      // At the last position at + 1 equals the length, for which substr gives an empty string
      // rather than throwing.
      std::string expected = "\"" + value.substr(0, at) + escape + value.substr(at + 1) + "\"";
      SCOPED_TRACE(expected);
      std::string out;
      json::append_quoted(value, out);
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(Write, DeepLevelsAreIndentedInFull) {
  const int depth = 40;  // 80 spaces at the innermost level
  auto value = json::read_document(std::string(depth, '[') + std::string(depth, ']'));
  ASSERT_TRUE(value);
  std::string expected;
  // Each of the 39 outer arrays opens a line and indents its only item two spaces further; the
  // last pass, level 38, puts 78 spaces before the innermost pair.
  for (int level = 0; level < depth - 1; ++level) {
    expected += "[\n" + std::string(static_cast<std::size_t>(level + 1) * 2, ' ');
  }
  // The innermost array is empty and stays on one line, so it takes no part in either loop.
  expected += "[]";
  for (int level = depth - 2; level >= 0; --level) {
    expected += "\n" + std::string(static_cast<std::size_t>(level) * 2, ' ') + "]";
  }
  EXPECT_EQ(json::to_text(*value, json::Style::Pretty), expected);
}

TEST(Write, PrettyAndCompactLayout) {
  // Members are given as z, e, o, s and expected in byte order, while array items must keep their
  // places.
  auto value = json::read_document(R"({"z":[1,-2,{"b":null,"a":true}],"e":[],"o":{},"s":"x"})");
  ASSERT_TRUE(value);
  EXPECT_EQ(json::to_text(*value, json::Style::Pretty),
            "{\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"s\": \"x\",\n"
            "  \"z\": [\n"
            "    1,\n"
            "    -2,\n"
            "    {\n"
            "      \"a\": true,\n"
            "      \"b\": null\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(json::to_text(*value, json::Style::Compact),
            R"({"e":[],"o":{},"s":"x","z":[1,-2,{"a":true,"b":null}]})");
  EXPECT_EQ(json::to_text(json::Value(), json::Style::Pretty), "null");
}

TEST(Write, DoublesRoundTripThroughTheReader) {
  // 9007199254740993 is 2^53 + 1, which no double holds; the literal is already rounded to
  // 9007199254740992, so the exact comparison below still holds.
  for (const double d : {0.1, 1.0 / 3.0, 6.02214076e23, 1e-7, 123456789.125, 9007199254740993.0}) {
    std::string text;
    json::append_double(d, text);
    auto back = json::read_document(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->as_double(), d) << text;
  }
}

}  // namespace
