#include "json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "json/arena.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/buffer.hpp"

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

// Members in every order, short and long names (inline and not, one a prefix of another, one
// with a NUL), values that own memory, on both sides of the short-list sort: the object holds
// each name once, in byte order, with the value of its last appearance; the same names again
// in the same order are sorted alike.
TEST(JsonValue, ObjectFromSortsAnyOrderAndKeepsEachLastValue) {
  const std::string names[] = {"a",
                               std::string("a\0", 2),
                               "ab",
                               "b",
                               "id",
                               "name",
                               "a_name_longer_than_inline",
                               "a_name_longer_than_inline_too",
                               "zz"};
  std::uint64_t state = 12345;
  for (const std::size_t count :
       {std::size_t{2}, std::size_t{7}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::string> order;
      for (std::size_t i = 0; i < count; ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        order.push_back(names[(state >> 33) % std::size(names)]);
      }
      // Each set of names twice in a row (a listing's records), with other values the second time.
      for (const std::string pass : {"first", "second"}) {
        std::vector<json::Member> members;
        std::map<std::string, std::string> expected;
        for (std::size_t i = 0; i < count; ++i) {
          const std::string value = pass + " value, number " + std::to_string(i) + ", long";
          members.push_back({Value(order[i]), Value(value)});
          expected[order[i]] = value;
        }
        const Value object = Value::object_from(members.data(), members.size());
        using Pairs = std::vector<std::pair<std::string, std::string>>;
        Pairs got;
        for (const json::Member& m : object.members()) {
          got.emplace_back(m.name.as_string(), m.value.as_string());
        }
        EXPECT_EQ(got, Pairs(expected.begin(), expected.end()));
      }
    }
  }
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

namespace {

// Values read into an arena borrow its memory and the text: they change like any other value,
// and what outlives the arena (a copy) owns everything it holds. Run under the sanitizers,
// this is what finds a borrowed block freed or read after the arena.
TEST(JsonValue, ValuesReadIntoAnArenaChangeAndCopyLikeOthers) {
  const std::string text =
      R"({"long name of a member":"a string longer than fourteen bytes","esc":"tab\there, )"
      R"(and more than fourteen","list":[1,"second item, long enough",{"k":null}]})";
  json::Value copy;
  {
    json::Arena arena;
    util::Buffer kept;
    kept.append(text);
    const std::string_view view = arena.keep(std::move(kept));
    auto read = json::read_document(view, arena);
    ASSERT_TRUE(read);
    json::Value value = std::move(*read);
    EXPECT_TRUE(value == *json::read_document(text));
    // Replacing a member, adding one (the object moves to a block of its own), appending to a
    // borrowed array (the same), and moving a borrowed string into an owned container.
    value.set("esc", "replaced by a string of its own, long");
    value.set("added", json::Value::array());
    json::Value* list = value.find("list");
    list->push_back("an item of its own, long enough to allocate");
    value.find("added")->push_back(std::move(*value.find("long name of a member")));
    copy = value;
  }
  EXPECT_EQ(json::to_text(copy, json::Style::Compact),
            R"({"added":["a string longer than fourteen bytes"],)"
            R"("esc":"replaced by a string of its own, long",)"
            R"("list":[1,"second item, long enough",{"k":null},)"
            R"("an item of its own, long enough to allocate"],"long name of a member":null})");
}

}  // namespace
