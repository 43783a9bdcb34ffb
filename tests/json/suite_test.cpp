// JSONTestSuite (tests/data/json-test-suite, MIT licence) through the reader used for service
// replies: bodies are decoded as lossy UTF-8 first, exactly as replies are. Every file is read
// both into values of their own and into an arena (as large replies are), which must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "json/arena.hpp"
#include "json/index.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace {

// TERVALIN_TEST_DATA has to be a string literal defined by the build. It is wrapped in std::string
// so that + joins the two parts, and the tests add a slash and a bare file name.
const std::string kSuite = std::string(TERVALIN_TEST_DATA) + "/json-test-suite/test_parsing";

// The meaning of detail depends on accepted: the compact JSON text of the value when true, the
// reader's error message when false. The tests print it on failure, and the read-back test parses
// it again.
struct Outcome {
  bool accepted;
  std::string detail;
};

// Runs one file through three routes: a plain read, a read into an arena, and the index. The plain
// read alone decides the returned Outcome. The other two are compared with it by EXPECT checks, so
// a disagreement fails the calling test under the file's path but still lets it go on to the next
// file.
Outcome read_reply_text(const std::string& path) {
  std::string text = test_support::read_file(path);
  // Has to come before the reads and the index, which all take this same text. The pins for
  // invalid bytes rely on it: such a file is accepted because its bad bytes are already U+FFFD
  // when parsing starts.
  util::make_utf8_lossy(text);
  auto value = json::read_document(text);
  // Declared ahead of in_arena so that it is destroyed after it; values read into an arena borrow
  // its memory.
  json::Arena arena;
  const auto in_arena = json::read_document(text, arena);
  EXPECT_EQ(in_arena.has_value(), value.has_value()) << path;
  if (!value) {
    // If only the arena read succeeded, it has no error to compare. The has_value check above has
    // already recorded that mismatch.
    if (!in_arena) {
      EXPECT_EQ(in_arena.error().message, value.error().message) << path;
    }
    EXPECT_FALSE(json::index_document(text).has_value()) << path;
    return {false, value.error().message};
  }
  if (in_arena) {
    EXPECT_TRUE(*in_arena == *value) << path;
  }
  // The index of a large reply accepts what the reader accepts and writes it as its value.
  const auto index = json::index_document(text);
  EXPECT_TRUE(index.has_value()) << path;
  if (index) {
    // Both styles are compared with the text of the plainly read value, so the index is checked
    // for content as well as acceptance. Each pass starts with an empty string, which keeps one
    // style's text out of the other's comparison.
    for (const json::Style style : {json::Style::Pretty, json::Style::Compact}) {
      std::string written;
      json::write_indexed(text, *index, {}, style, written);
      EXPECT_EQ(written, json::to_text(*value, style)) << path;
    }
  }
  return {true, json::to_text(*value, json::Style::Compact)};
}

// Returns bare names, without the directory, because the tests also use them as map keys and in
// messages. They are sorted since directory_iterator promises no order. A missing directory
// throws, which fails the test instead of giving an empty list.
std::vector<std::string> files_with_prefix(char prefix) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(kSuite)) {
    const std::string name = entry.path().filename().string();
    // The size test comes first so that both indexed characters exist. It also demands something
    // after the underscore: a file called just "y_" has size 2 and is skipped.
    if (name.size() > 2 && name[0] == prefix && name[1] == '_') names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(JsonTestSuite, AcceptsEveryYFile) {
  const auto names = files_with_prefix('y');
  // Without the count, a missing or incomplete data directory would let the loop pass having
  // checked little or nothing.
  EXPECT_EQ(names.size(), 95u);
  for (const auto& name : names) {
    const Outcome outcome = read_reply_text(kSuite + "/" + name);
    EXPECT_TRUE(outcome.accepted) << name << ": " << outcome.detail;
  }
}

TEST(JsonTestSuite, RejectsEveryNFile) {
  const auto names = files_with_prefix('n');
  EXPECT_EQ(names.size(), 188u);
  for (const auto& name : names) {
    const Outcome outcome = read_reply_text(kSuite + "/" + name);
    // On failure, detail is the compact text of the value that was wrongly accepted, which shows
    // what the reader made of the file.
    EXPECT_FALSE(outcome.accepted) << name << " gave " << outcome.detail;
  }
}

// Each implementation-defined file's outcome, pinned, with the reason.
TEST(JsonTestSuite, PinsEveryIFile) {
  // Only accepted is checked. The reason is printed when a pin fails and is never compared with
  // the reader's own message, so rewording either one breaks nothing.
  struct Pin {
    bool accepted;
    const char* reason;
  };
  const std::map<std::string, Pin> pins = {
      {"i_number_double_huge_neg_exp.json", {true, "underflow reads as 0.0"}},
      {"i_number_huge_exp.json", {false, "exponent too large for a double: number out of range"}},
      {"i_number_neg_int_huge_exp.json", {false, "overflow: number out of range"}},
      {"i_number_pos_double_huge_exp.json", {false, "overflow: number out of range"}},
      {"i_number_real_neg_overflow.json", {false, "overflow: number out of range"}},
      {"i_number_real_pos_overflow.json", {false, "overflow: number out of range"}},
      {"i_number_real_underflow.json", {true, "underflow reads as 0.0"}},
      {"i_number_too_big_neg_int.json", {true, "beyond i64: kept as a double"}},
      {"i_number_too_big_pos_int.json", {true, "beyond u64: kept as a double"}},
      {"i_number_very_big_negative_int.json", {true, "beyond i64: kept as a double"}},
      {"i_object_key_lone_2nd_surrogate.json", {false, "escaped lone trailing surrogate"}},
      {"i_string_1st_surrogate_but_2nd_missing.json", {false, "leading surrogate without a pair"}},
      {"i_string_1st_valid_surrogate_2nd_invalid.json",
       {false, "second escape is no trailing surrogate"}},
      {"i_string_UTF-16LE_with_BOM.json", {false, "UTF-16 is not UTF-8: no value starts there"}},
      {"i_string_UTF-8_invalid_sequence.json",
       {true, "invalid bytes become U+FFFD before parsing"}},
      {"i_string_UTF8_surrogate_U+D800.json", {true, "encoded surrogate bytes become U+FFFD"}},
      {"i_string_incomplete_surrogate_and_escape_valid.json",
       {false, "leading surrogate then \\n"}},
      {"i_string_incomplete_surrogate_pair.json", {false, "leading surrogate then plain text"}},
      {"i_string_incomplete_surrogates_escape_valid.json", {false, "two leading surrogates"}},
      {"i_string_invalid_lonely_surrogate.json", {false, "escaped lone leading surrogate"}},
      {"i_string_invalid_surrogate.json", {false, "leading surrogate then plain text"}},
      {"i_string_invalid_utf-8.json", {true, "invalid bytes become U+FFFD before parsing"}},
      {"i_string_inverted_surrogates_U+1D11E.json", {false, "trailing surrogate first"}},
      {"i_string_iso_latin_1.json", {true, "Latin-1 byte becomes U+FFFD"}},
      {"i_string_lone_second_surrogate.json", {false, "escaped lone trailing surrogate"}},
      {"i_string_lone_utf8_continuation_byte.json", {true, "stray byte becomes U+FFFD"}},
      {"i_string_not_in_unicode_range.json", {true, "bytes above U+10FFFF become U+FFFD"}},
      {"i_string_overlong_sequence_2_bytes.json", {true, "overlong bytes become U+FFFD"}},
      {"i_string_overlong_sequence_6_bytes.json", {true, "overlong bytes become U+FFFD"}},
      {"i_string_overlong_sequence_6_bytes_null.json", {true, "overlong bytes become U+FFFD"}},
      {"i_string_truncated-utf-8.json", {true, "truncated sequence becomes U+FFFD"}},
      {"i_string_utf16BE_no_BOM.json", {false, "NUL bytes outside a string"}},
      {"i_string_utf16LE_no_BOM.json", {false, "NUL bytes outside a string"}},
      {"i_structure_500_nested_arrays.json", {false, "recursion limit exceeded"}},
      {"i_structure_UTF-8_BOM_empty_object.json", {false, "a byte-order mark is no whitespace"}},
  };
  const auto names = files_with_prefix('i');
  // Equal sizes, together with the lookup of each name below, mean that the files and the pins
  // match one to one: a pin whose file is gone fails here, a new file without a pin fails in the
  // loop.
  EXPECT_EQ(names.size(), pins.size());
  for (const auto& name : names) {
    const auto pin = pins.find(name);
    // Fatal, unlike the other checks in this loop, because the next lines dereference pin.
    ASSERT_NE(pin, pins.end()) << name << " is not pinned";
    const Outcome outcome = read_reply_text(kSuite + "/" + name);
    EXPECT_EQ(outcome.accepted, pin->second.accepted)
        << name << " (" << pin->second.reason << "): " << outcome.detail;
  }
}

TEST(JsonTestSuite, CompactTextOfEveryYFileReadsBackToTheSameText) {
  for (const auto& name : files_with_prefix('y')) {
    const Outcome first = read_reply_text(kSuite + "/" + name);
    // Has to stop the test here: for a rejected file, detail is an error message and not JSON.
    ASSERT_TRUE(first.accepted) << name;
    auto again = json::read_document(first.detail);
    ASSERT_TRUE(again) << name << ": " << again.error().message;
    // Compares texts, not values: writing what was read back must give the same bytes again.
    EXPECT_EQ(json::to_text(*again, json::Style::Compact), first.detail) << name;
  }
}

}  // namespace
