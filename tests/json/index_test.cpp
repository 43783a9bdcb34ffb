// The index of a large document beside the tree of values, which it must write byte for byte:
// documents made at random from the forms that matter (duplicate and escaped names, every edge
// of the integers, doubles, escapes and surrogate pairs, white space anywhere, nesting) and
// mutations of them, accepted and rejected alike; and the Document that holds one.
#include "json/index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "json/document.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/buffer.hpp"
#include "util/text.hpp"

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_;
};

const char* const kNumbers[] = {"0",
                                "-0",
                                "1",
                                "-1",
                                "18446744073709551615",
                                "18446744073709551616",
                                "-9223372036854775808",
                                "-9223372036854775809",
                                "9223372036854775807",
                                "123456789012345678901234567890",
                                "1.0",
                                "-0.0",
                                "1e2",
                                "1E+2",
                                "1e-7",
                                "0.1e-7",
                                "1.5e300",
                                "2.2250738585072014e-308",
                                "5e-324",
                                "1e400",
                                "-1e400",
                                "1e99",
                                "123456789012345678901234e99",
                                "0.30000000000000004",
                                "01",
                                "1.",
                                "-",
                                "1e",
                                ".5"};
const char* const kStrings[] = {"",
                                "a",
                                "name",
                                "caf\u00e9",
                                "\\n",
                                "\\\"q\\\"",
                                "\\\\",
                                "\\/",
                                "\\u0041",
                                "\\u00e9",
                                "\\ud83d\\ude00",
                                "\\ud83d",
                                "\\ude00x",
                                "tab\\t",
                                "\\b\\f\\r",
                                "\\u001f",
                                "\\x",
                                "\x01",
                                "\u2028",
                                "plain text that is a little longer than eight bytes"};
const char* const kNames[] = {"a", "b", "a", "\\u0061", "", "z", "aa", "\\n", "\u00e9", "b"};

std::string space(Random& random) {
  const char* const spaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
  return spaces[random.below(std::size(spaces))];
}

std::string document(Random& random, int depth) {
  const std::size_t kind = random.below(depth > 5 ? 5 : 7);
  switch (kind) {
    case 0:
      return random.below(2) ? "true" : (random.below(2) ? "false" : "null");
    case 1:
    case 2:
      return kNumbers[random.below(std::size(kNumbers))];
    case 3:
    case 4:
      return "\"" + std::string(kStrings[random.below(std::size(kStrings))]) + "\"";
    case 5: {
      std::string out = "[" + space(random);
      for (std::size_t n = random.below(5); n > 0; --n) {
        out += document(random, depth + 1) + space(random) + (n > 1 ? "," + space(random) : "");
      }
      return out + "]";
    }
    default: {
      std::string out = "{" + space(random);
      for (std::size_t n = random.below(6); n > 0; --n) {
        out += "\"" + std::string(kNames[random.below(std::size(kNames))]) + "\"" + space(random) +
               ":" + space(random) + document(random, depth + 1) + space(random) +
               (n > 1 ? "," + space(random) : "");
      }
      return out + "}";
    }
  }
}

// The index agrees with the reader on `text`: both accept it or neither, and what both accept
// is written alike in both styles, each member of the root found as the tree finds it.
void agree(const std::string& text) {
  const auto value = json::read_document(text);
  const auto index = json::index_document(text);
  ASSERT_EQ(index.has_value(), value.has_value()) << text;
  if (!value) return;
  for (const json::Style style : {json::Style::Pretty, json::Style::Compact}) {
    std::string written;
    json::write_indexed(text, *index, {}, style, written);
    ASSERT_EQ(written, json::to_text(*value, style)) << text;
  }
  for (const json::Member& member : value->members()) {
    const auto at = json::root_member_value(text, *index, member.name.as_string());
    ASSERT_TRUE(at.has_value()) << text;
    EXPECT_TRUE(json::read_value_at(text, *at) == member.value) << text;
  }
  EXPECT_FALSE(json::root_member_value(text, *index, "never a name").has_value());
}

TEST(JsonIndex, WritesWhatTheTreeWritesForDocumentsMadeAtRandom) {
  Random random(20270105);
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = space(random) + document(random, 0) + space(random);
    agree(text);
    accepted += json::read_document(text).has_value() ? 1 : 0;
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(accepted, 2000);  // the cases that reach the writer are not all rejected early
}

TEST(JsonIndex, AgreesOnMutationsOfDocuments) {
  Random random(77);
  const char bytes[] = "{}[],:\"\\ 0123456789.eE+-tfnul\x01\xc3\xa9";
  for (int round = 0; round < 20000; ++round) {
    std::string text = document(random, 0);
    for (std::size_t n = 1 + random.below(3); n > 0 && !text.empty(); --n) {
      const std::size_t at = random.below(text.size());
      switch (random.below(3)) {
        case 0:
          text[at] = bytes[random.below(sizeof bytes - 1)];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, bytes[random.below(sizeof bytes - 1)]);
      }
    }
    util::make_utf8_lossy(text);
    agree(text);
    if (HasFatalFailure()) return;
  }
}

// Records of one kind share the order of their names, which the index remembers: records whose
// names are those of one before in another order, one more or one fewer, or one twice, still
// come out as their own values do.
TEST(JsonIndex, RecordsOfOneKindAndTheirNeighbours) {
  Random random(5);
  // Names of one length but one, so that their bytes alone tell most of them apart.
  const char* const names[] = {"id", "nm", "ur", "aa", "zz", "\\u0069d", "longer than eight"};
  std::string text = "[";
  for (int k = 0; k < 3000; ++k) {
    text += k > 0 ? "," : "";
    text += "{";
    const std::size_t count = 2 + (random.below(4) == 0 ? random.below(4) : 2);
    for (std::size_t m = 0; m < count; ++m) {
      const std::size_t which = random.below(10) == 0 ? random.below(std::size(names)) : m;
      text += (m > 0 ? ",\"" : "\"") + std::string(names[which]) + "\":" + std::to_string(k);
    }
    text += "}";
  }
  text += "]";
  agree(text);
}

TEST(JsonIndex, DeepNestingAndTheRecursionLimit) {
  for (const int depth : {1, 127, 128, 200}) {
    std::string text;
    for (int k = 0; k < depth; ++k) text += k % 2 ? "[" : "{\"k\":";
    text += "1";
    for (int k = depth - 1; k >= 0; --k) text += k % 2 ? "]" : "}";
    agree(text);
  }
}

// A document of 64 KiB or more is held as its text and index: it writes as its tree, hands out
// the root's members as values whose changes it writes, and builds the tree with them when
// asked; a text that is no document fails with the reader's message.
TEST(JsonIndex, ALargeDocumentHoldsItsTextAndIndex) {
  std::string text = R"({"account":{"api_key":{"token":"secret-token-123"},"account_id":"a1"},)";
  text += R"("account":{"account_id":"the last of equal names"},"items":[)";
  for (int k = 0; k < 4000; ++k) {
    text += (k > 0 ? "," : "") + std::string(R"({"id":)") + std::to_string(k) +
            R"(,"name":"item \u00e9 )" + std::to_string(k) + R"(","ratio":0.25})";
  }
  text += "]}";
  ASSERT_GT(text.size(), std::size_t{64} << 10);
  const auto tree = json::read_document(text);
  ASSERT_TRUE(tree);
  util::Buffer buffer;
  buffer.append(text);
  auto document = json::Document::read(buffer);
  ASSERT_TRUE(document) << document.error().message;
  EXPECT_EQ(document->text(json::Style::Pretty), json::to_text(*tree, json::Style::Pretty));
  json::Value* account = document->member("account");
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->find("account_id")->as_string(), "the last of equal names");
  *account->find("account_id") = json::Value("changed");
  EXPECT_EQ(document->member("account"), account);  // handed out once
  EXPECT_EQ(document->member("missing"), nullptr);
  json::Value expected = *tree;
  *expected.find("account")->find("account_id") = json::Value("changed");
  EXPECT_EQ(document->text(json::Style::Compact), json::to_text(expected, json::Style::Compact));
  EXPECT_TRUE(document->root() == expected);
  EXPECT_EQ(document->text(json::Style::Pretty), json::to_text(expected, json::Style::Pretty));

  std::string broken = text;
  broken[broken.size() / 2] = '}';
  util::Buffer broken_buffer;
  broken_buffer.append(broken);
  const auto failed = json::Document::read(broken_buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, json::read_document(broken).error().message);
  EXPECT_EQ(broken_buffer.view(), broken);  // still the caller's, to be quoted
}

}  // namespace
