// Near-name hints: the Jaro likeness and its threshold.
#include "cli/suggest.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Suggest, JaroAndTheThreshold) {
  EXPECT_DOUBLE_EQ(cli::jaro("", ""), 1.0);
  EXPECT_DOUBLE_EQ(cli::jaro("a", ""), 0.0);
  EXPECT_NEAR(cli::jaro("martha", "marhta"), 0.944444, 1e-6);
  EXPECT_NEAR(cli::jaro("dixon", "dicksonx"), 0.766667, 1e-6);
  EXPECT_NEAR(cli::jaro("wach", "watch"), 0.933333, 1e-6);
  const std::vector<std::string> names = {"watch", "qa", "auth", "account", "help"};
  EXPECT_EQ(cli::similar_names("watc", names), std::vector<std::string>{"watch"});
  // "wutch" is close to "auth" too (0.78): every candidate is named, least similar first.
  EXPECT_EQ(cli::similar_names("wutch", names), (std::vector<std::string>{"auth", "watch"}));
  EXPECT_TRUE(cli::similar_names("zzz", names).empty());
  // "bar" and "baz" share two of three letters: 0.777..., above the threshold.
  EXPECT_EQ(cli::similar_names("bar", std::vector<std::string>{"baz"}).size(), 1u);
  // Exactly at 0.7 is not enough: "abcde" and "abxyz" give (0.4 + 0.4 + 1) / 3 = 0.6.
  EXPECT_TRUE(cli::similar_names("abcde", std::vector<std::string>{"abxyz"}).empty());
}

}  // namespace
