// A document and the memory it owns: small texts read into values of their own, large ones into
// the document's arena with the text kept, and a failure that leaves the text to the caller.
#include "json/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"

namespace {

// A listing like a reply's: escaped and plain strings, numbers, nesting.
std::string listing(int records) {
  std::string text = "[";
  for (int k = 0; k < records; ++k) {
    text += std::string(k == 0 ? "" : ",") + R"({"text":"item \"quoted\" and caf\u00e9 )" +
            std::to_string(k) + R"(","n":)" + std::to_string(k * 7) +
            R"(,"plain":"a string without any escape in it","x":1.5e-3})";
  }
  return text + "]";
}

std::string compact(const json::Value& value) {
  return json::to_text(value, json::Style::Compact);
}

// Both branches give exactly what the reader gives for the same text; the large one keeps the
// text (moved out of the caller's buffer), the small one leaves it.
TEST(Document, ReadsSmallAndLargeTextsAlike) {
  for (const int records : {3, 3000}) {
    SCOPED_TRACE(records);
    const std::string text = listing(records);
    const auto expected = json::read_document(text);
    ASSERT_TRUE(expected);
    util::Buffer buffer;
    buffer.append(text);
    auto document = json::Document::read(buffer);
    ASSERT_TRUE(document) << document.error().message;
    EXPECT_EQ(compact(document->root()), compact(*expected));
    EXPECT_EQ(buffer.empty(), text.size() >= (std::size_t{64} << 10));
    std::string owned = "  prefix not read  " + text;
    auto from_string = json::Document::read(owned, 19);
    ASSERT_TRUE(from_string) << from_string.error().message;
    EXPECT_EQ(compact(from_string->root()), compact(*expected));
  }
}

// A failure leaves the text where it was, whole, for the error that quotes it.
TEST(Document, AFailureLeavesTheTextToTheCaller) {
  for (const int records : {3, 3000}) {
    const std::string text = listing(records) + "x";
    util::Buffer buffer;
    buffer.append(text);
    auto document = json::Document::read(buffer);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().message, json::read_document(text).error().message);
    EXPECT_EQ(buffer.view(), text);
  }
}

// Moving a document, or a vector of them, keeps every borrowed string valid, and a copy of a
// value taken out of one owns its memory after the document is gone.
TEST(Document, MovesKeepTheValuesAndCopiesOutliveIt) {
  const std::string text = listing(3000);
  std::vector<json::Document> documents;
  json::Value copy;
  for (int k = 0; k < 4; ++k) {
    util::Buffer buffer;
    buffer.append(text);
    auto document = json::Document::read(buffer);
    ASSERT_TRUE(document);
    documents.push_back(std::move(*document));
  }
  json::Document moved = std::move(documents.front());
  moved = std::move(documents.back());
  copy = moved.root().items()[2999];
  documents.clear();
  EXPECT_EQ(compact(moved.root().items()[10]),
            R"({"n":70,"plain":"a string without any escape in it","text":"item \"quoted\" and )"
            "caf\xC3\xA9 10\",\"x\":0.0015}");
  moved = json::Document();
  EXPECT_EQ(copy.find("plain")->as_string(), "a string without any escape in it");
}

}  // namespace
