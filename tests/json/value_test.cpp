#include "json/value.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"

namespace {

using json::Value;

TEST(JsonValue, ObjectKeepsMembersSortedAndUnique) {
  Value object = Value::object();
  object.set("b", 1);
  object.set("a", "x");
  object.set("c", nullptr);
  object.set("a", "replaced");
  ASSERT_EQ(object.size(), 3u);
  EXPECT_EQ(json::to_text(object, json::Style::Compact), R"({"a":"replaced","b":1,"c":null})");
  ASSERT_NE(object.find("b"), nullptr);
  EXPECT_EQ(object.find("b")->as_u64(), 1u);
  EXPECT_EQ(object.find("z"), nullptr);
  EXPECT_EQ(Value("not an object").find("a"), nullptr);
}

TEST(JsonValue, ObjectFromLetsTheLastDuplicateWin) {
  json::Member members[] = {{"b", 1}, {"a", 2}, {"b", 3}, {"a", 4}, {"c", 5}};
  const Value object = Value::object_from(members, 5);
  EXPECT_EQ(json::to_text(object, json::Style::Compact), R"({"a":4,"b":3,"c":5})");
}

TEST(JsonValue, NumbersKeepTheirKind) {
  EXPECT_TRUE(Value(std::uint64_t{5}).is_u64());
  EXPECT_TRUE(Value(std::int64_t{5}).is_u64());  // non-negative values are unsigned
  EXPECT_TRUE(Value(std::int64_t{-5}).is_i64());
  EXPECT_TRUE(Value(5.0).is_double());
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_NE(Value(5.0), Value(std::uint64_t{5}));
}

TEST(JsonValue, CopiesAreDeepAndMovesLeaveNull) {
  const std::string long_text(100, 'x');
  Value array = Value::array();
  array.push_back(long_text);
  Value inner = Value::object();
  inner.set("k", Value::array());
  array.push_back(inner);
  for (int i = 0; i < 50; ++i) array.push_back(i);

  Value copy = array;
  EXPECT_EQ(copy, array);
  copy.items()[0] = "changed";
  EXPECT_EQ(array.items()[0].as_string(), long_text);

  Value moved = std::move(copy);
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what this checks.
  EXPECT_TRUE(copy.is_null());
  EXPECT_EQ(moved.size(), 52u);
}

TEST(JsonValue, ShortAndLongStrings) {
  for (std::size_t n : {0u, 1u, 14u, 15u, 1000u}) {
    const std::string text(n, 'q');
    const Value v(text);
    EXPECT_EQ(v.as_string(), text);
    EXPECT_EQ(Value(v).as_string(), text);
  }
}

}  // namespace
