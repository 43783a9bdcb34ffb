#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"plain ascii text", "plain ascii text"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + r + "z"},
      {"\xC3", r},                          // truncated two-byte sequence
      {"\xE2\x82", r},                      // truncated three-byte: one replacement
      {"\xE2\x82z", r + "z"},               //
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate: each byte
      {"\xC0\xAF", r + r},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\x80\x80", r + r},                  // lone continuation bytes
      {"0123456789abcdef\xFF", "0123456789abcdef" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::to_utf8_lossy(c.in), c.out);
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

// ASCII is skipped in blocks of 32 and words of 8 bytes: a bad byte is found at every place of
// a long text, a good sequence that crosses a block's end is kept, and a text that ends with a
// block is read to its end and no further.
TEST(Utf8Lossy, FindsABadByteAtEveryPlaceOfALongText) {
  const std::string ascii(70, 'a');
  const std::string r = "\xEF\xBF\xBD";
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    SCOPED_TRACE(at);
    const std::string bad = ascii.substr(0, at) + "\xFF" + ascii.substr(at);
    EXPECT_FALSE(util::is_valid_utf8(bad));
    EXPECT_EQ(util::to_utf8_lossy(bad), ascii.substr(0, at) + r + ascii.substr(at));
    const std::string good = ascii.substr(0, at) + "\xF0\x9F\x98\x80" + ascii.substr(at);
    EXPECT_TRUE(util::is_valid_utf8(good));
  }
  // Texts that end where a block ends (read past their end, the sanitizer build stops here).
  for (const std::size_t length : {std::size_t{32}, std::size_t{64}}) {
    const std::vector<char> bytes(length, 'a');  // no terminator after them, unlike a string
    const std::string_view text(bytes.data(), bytes.size());
    EXPECT_TRUE(util::is_valid_utf8(text));
    EXPECT_EQ(util::to_utf8_lossy(text), text);
  }
}

TEST(Utf8Floor, NeverSplitsACharacter) {
  const std::string text =
      "ab\xC3\xA9"
      "cd";  // a b é c d
  EXPECT_EQ(util::utf8_floor(text, 2), 2u);
  EXPECT_EQ(util::utf8_floor(text, 3), 2u);
  EXPECT_EQ(util::utf8_floor(text, 4), 4u);
  EXPECT_EQ(util::utf8_floor(text, 99), text.size());
}

TEST(TerminalSafe, EscapesControlCharactersOnly) {
  struct Case {
    std::string in;
    std::string escaped;  // line feeds escaped
    std::string kept;     // line feeds kept
  };
  const Case cases[] = {
      {"plain, caf\xC3\xA9 \xE2\x82\xAC", "plain, caf\xC3\xA9 \xE2\x82\xAC",
       "plain, caf\xC3\xA9 \xE2\x82\xAC"},
      {"\x1b]0;t\x07", "\\u001b]0;t\\u0007", "\\u001b]0;t\\u0007"},
      {"a\tb", "a\tb", "a\tb"},
      {"a\nb\r", "a\\u000ab\\u000d", "a\nb\\u000d"},
      {std::string("\0\x1f\x7f", 3), "\\u0000\\u001f\\u007f", "\\u0000\\u001f\\u007f"},
      {"\xC2\x80\xC2\x9B\xC2\x9F\xC2\xA0", "\\u0080\\u009b\\u009f\xC2\xA0",
       "\\u0080\\u009b\\u009f\xC2\xA0"},
      {"\x9B\xC2", "\x9B\xC2", "\x9B\xC2"},  // not UTF-8: left alone
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(util::terminal_safe(c.in, util::LineFeeds::Escape), c.escaped);
    EXPECT_EQ(util::terminal_safe(c.in, util::LineFeeds::Keep), c.kept);
  }
}

}  // namespace
