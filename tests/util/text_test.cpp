#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(OsErrorText, DescriptionThenNumber) {
  EXPECT_EQ(util::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(util::os_error_text(EACCES), "Permission denied (os error 13)");
}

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

TEST(Utf8Floor, NeverSplitsACharacter) {
  const std::string text =
      "ab\xC3\xA9"
      "cd";  // a b é c d
  EXPECT_EQ(util::utf8_floor(text, 2), 2u);
  EXPECT_EQ(util::utf8_floor(text, 3), 2u);
  EXPECT_EQ(util::utf8_floor(text, 4), 4u);
  EXPECT_EQ(util::utf8_floor(text, 99), text.size());
}

}  // namespace
