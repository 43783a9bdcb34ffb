/*
 * Pins what the JSON reader accepts, what it makes of it, and the exact wording and position of
 * its errors. Two helpers flatten a result to one string, one for a whole document and one for a
 * record with named fields, so that tables of inputs can be checked by plain string equality.
 * Document values pass through the compact writer on the way, so those expectations also depend on
 * how it orders members and spells numbers. Random numbers are checked against strtod instead, and
 * generated strings move a special byte through a text.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "json/write.hpp"

namespace {

// One row of a table. In the tables of errors `expected` is the bare message, and the test puts
// the "!" in front before it compares.
struct Case {
  std::string input;
  std::string expected;  // compact text of the value, or the error text
};

// "!" marks an expected failure.
std::string outcome(const std::string& input) {
  auto value = json::read_document(input);
  // No JSON text begins with "!", so a failure can't be mistaken for a value, nor an accepted
  // input pass for an expected error.
  if (!value) return "!" + value.error().message;
  return json::to_text(*value, json::Style::Compact);
}

// The rows sit on the edges of the number types: 18446744073709551615 (2^64 - 1) stays an integer
// and one more becomes a double, as does one below -2^63. "-0" becomes a double too, which keeps
// its sign. Too small a number turns into a signed zero, while too large a one is an error (see
// 1e400 among the messages). Of two members named b the last wins, and a is written before b
// though it was read after it.
TEST(ReadDocument, ValuesAndNumbers) {
  const Case cases[] = {
      {"[]", "[]"},
      {"null", "null"},
      {" \t\r\n true \n", "true"},
      {"\"\"", "\"\""},
      {R"({"b":1,"a":[false,{}],"b":2})", R"({"a":[false,{}],"b":2})"},
      {"0", "0"},
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"18446744073709551620", "1.8446744073709552e+19"},
      {"99999999999999999999", "1e+20"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.1e1", "1.0"},
      {R"("\ud83d\ude00 \u00e9\/\b\f\n\r\t\"\\")",
       "\"\xF0\x9F\x98\x80 \xC3\xA9/\\b\\f\\n\\r\\t\\\"\\\\\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input), c.expected);
  }
}

// Every number is the double nearest to its text, as strtod (exact in every case) makes it:
// the fast path and the rest alike, for random texts of every length and exponent.
TEST(ReadDocument, NumbersAreTheNearestDouble) {
  // The fixed seed makes a failing text come back in the next run of the same build.
  std::mt19937_64 random(20261215);
  const auto digits = [&](int count) {
    std::string text;
    for (int k = 0; k < count; ++k) text += static_cast<char>('0' + random() % 10);
    return text;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text = random() % 2 == 0 ? "-" : "";
    // The first digit is 1 to 9 because a leading zero, as in "01", is an invalid number. With 0
    // to 11 more digits the integer part has at most 12.
    text += std::to_string(1 + random() % 9) + digits(static_cast<int>(random() % 12));
    // At least one digit follows the point, since "1." is rejected.
    if (random() % 2 == 0) text += "." + digits(1 + static_cast<int>(random() % 20));
    // The exponent runs from -30 to 29, so with 12 integer digits the value stays below 1e41. No
    // text can be out of range, which is why each one must be read.
    if (random() % 2 == 0) text += "e" + std::to_string(static_cast<int>(random() % 60) - 30);
    const auto value = json::read_document(text);
    ASSERT_TRUE(value) << text;
    // A text with neither point nor exponent has at most 12 digits, fits a 64-bit integer and is
    // not held as a double, so there is nothing to compare.
    if (!value->is_double()) continue;
    const double expected = std::strtod(text.c_str(), nullptr);
    const double got = value->as_double();
    // Comparing the bytes lets no rounding difference through, not even one in the last bit.
    EXPECT_EQ(std::memcmp(&expected, &got, sizeof expected), 0) << text;
  }
}

TEST(ReadDocument, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"<html>", "expected value at line 1 column 1"},
      {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[] []", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b"})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"fals!", "expected ident at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.a", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(outcome(c.input), "!" + c.expected);
  }
}

// Long strings are scanned a word at a time: an escape, the closing quote and a control
// character are each found at every place of a word and of the tail.
TEST(ReadDocument, StringEndsEscapesAndControlsAtEveryPlace) {
  const std::string text =
      "abcdefgh\xC3\xA9"
      "ijklmnopqrstu";  // 21 bytes
  // Both ends are included, so head and tail are each empty once. At 9 the cut falls between the
  // two bytes of the accented letter, and the halves are still expected back unchanged.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string head = text.substr(0, at);
    const std::string tail = text.substr(at);
    // The writer escapes the line feed again, so the output equals the input only if the reader
    // decoded the escape at the right place.
    EXPECT_EQ(outcome("\"" + head + "\\n" + tail + "\""), "\"" + head + "\\n" + tail + "\"");
    // Here the closing quote moves: the first string ends after `at` bytes and the second starts
    // right behind it, at a shifting offset.
    EXPECT_EQ(outcome("[\"" + head + "\",\"" + tail + "\"]"),
              "[\"" + head + "\",\"" + tail + "\"]");
    // The opening quote is column 1 and the head takes `at` bytes, so the control character stands
    // in column at + 2. Columns are bytes, not characters, or the places after the accented letter
    // would be off by one.
    EXPECT_EQ(
        outcome("\"" + head + "\x01" + tail + "\""),
        "!control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
            std::to_string(at + 2));
  }
}

TEST(ReadDocument, RecursionLimitIs128) {
  // 127 levels is the deepest nesting accepted; the 128th opening bracket is the one that fails,
  // at its own column.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome(ok), ok);
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(outcome(too_deep), "!recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  // Objects count towards the same limit. Each opening takes 5 bytes, so the 128th brace is byte
  // 127 * 5 + 1 = 636.
  EXPECT_EQ(outcome(objects + "1" + std::string(128, '}')),
            "!recursion limit exceeded at line 1 column 636");
}

// A record of three optional texts, as the configuration file holds one.
constexpr std::string_view kFields[] = {"base_url", "account_id", "api_key"};
// The order of the fields matters: the array form fills them by position, and config_outcome reads
// them by the same indexes. The struct name appears word for word in the expected messages.
constexpr json::RecordShape kShape{"StoredConfig", kFields};

std::string config_outcome(const std::string& input) {
  auto fields = json::read_record(input, kShape);
  if (!fields) return "!" + fields.error().message;
  // The quotes keep an empty string ('') apart from a field without a value (-). A field that is
  // null and one that is absent both show as a dash.
  auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; };
  return show((*fields)[0]) + " " + show((*fields)[1]) + " " + show((*fields)[2]);
}

// Names are compared after their escapes are decoded, and case counts. Members with other names
// are skipped with looser checks than read_document makes: 1e400 and a lone surrogate pass there.
TEST(ReadRecord, Forms) {
  const Case cases[] = {
      {"{}", "- - -"},
      {"[null,null,null]", "- - -"},
      {R"({"other":{"deep":[1,{"x":null}],"n":1e400}})", "- - -"},
      {R"({"api_key":"k","base_url":null,"account_id":"a"})", "- 'a' 'k'"},
      {R"( ["u", "a", "k"] )", "'u' 'a' 'k'"},
      {R"({"api_key":""})", "- - ''"},
      {R"({"api_k\u0065y":"\u00e9"})", "- - '\xC3\xA9'"},
      {R"({"API_KEY":"x"})", "- - -"},
      {R"({"x":"\udc00"})", "- - -"},  // skipped values may hold lone surrogates
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(config_outcome(c.input), c.expected);
  }
}

// A scalar of the wrong type is reported at its last byte, but a list or map at the byte before
// its bracket: 11, the colon, for `[]` right after it. Numbers are quoted from their value, so
// 2.50 shows as 2.5. A repeated field is an error at the closing quote of its second name, even if
// the first value was null, whereas read_document keeps the last. Errors inside skipped values
// have their own wording: `[1,]` gives "expected value" there, not "trailing comma".
TEST(ReadRecord, MessagesAndPositions) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"api_key":5})", "invalid type: integer `5`, expected a string at line 1 column 12"},
      {R"({"api_key":-12})", "invalid type: integer `-12`, expected a string at line 1 column 14"},
      {R"({"api_key":2.50})",
       "invalid type: floating point `2.5`, expected a string at line 1 column 15"},
      {R"({"api_key":1e20})",
       "invalid type: floating point `1e+20`, expected a string at line 1 column 15"},
      {R"({"api_key":1e400})", "number out of range at line 1 column 16"},
      {R"({"api_key":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 15"},
      {R"({"api_key":[]})", "invalid type: sequence, expected a string at line 1 column 11"},
      {R"({"api_key": {}})", "invalid type: map, expected a string at line 1 column 12"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"({"api_key":null,"api_key":null})", "duplicate field `api_key` at line 1 column 25"},
      {R"({"base_url":"a","base_url":"a"})", "duplicate field `base_url` at line 1 column 26"},
      {"[]", "invalid length 0, expected struct StoredConfig with 3 elements at line 1 column 2"},
      {R"(["a","b"])",
       "invalid length 2, expected struct StoredConfig with 3 elements at line 1 column 9"},
      {"[null,null,null,null]", "trailing characters at line 1 column 17"},
      {"[null,null,null,]", "trailing comma at line 1 column 17"},
      {"[null,null,null", "EOF while parsing a list at line 1 column 15"},
      {"[null,null,]", "trailing comma at line 1 column 12"},
      {"null", "invalid type: null, expected struct StoredConfig at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected struct StoredConfig at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct StoredConfig at line 1 column 1"},
      {"-1.5",
       "invalid type: floating point `-1.5`, expected struct StoredConfig at line 1 column 4"},
      {R"("a\"b\\c")",
       R"(invalid type: string "a\"b\\c", expected struct StoredConfig at line 1 column 9)"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"x":{"a":1,}})", "key must be a string at line 1 column 13"},
      {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
      {R"({"x":"\q"})", "invalid escape at line 1 column 8"},
      {R"({"x":01})", "invalid number at line 1 column 7"},
      {R"({"api_key":"a")", "EOF while parsing an object at line 1 column 14"},
      {R"({"api_key" "a"})", "expected `:` at line 1 column 12"},
      {R"({"api_key":"a",})", "trailing comma at line 1 column 16"},
      {R"({"api_key":"a" "b"})", "expected `,` or `}` at line 1 column 16"},
      {"{\"api_key\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
      {"{\n  \"base_url\": nul\n}", "expected ident at line 3 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(config_outcome(c.input), "!" + c.expected);
  }
}

}  // namespace
