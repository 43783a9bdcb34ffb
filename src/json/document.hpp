// A JSON document that owns every byte its values use: the arena their blocks come from, and the
// text their strings may be views into.
#pragma once

#include <cstddef>
#include <string>

#include "json/arena.hpp"
#include "json/value.hpp"
#include "util/buffer.hpp"
#include "util/result.hpp"

namespace json {

// A root value with the memory it may borrow. A large document's values are bumped out of its
// arena and its strings without escapes are views into its text, which it keeps; nothing of
// that is freed value by value, and all of it goes with the document, never before. A copy of
// a value taken out of it owns its memory. Move-only.
class Document {
 public:
  Document() = default;
  // A document of values that own their memory (a small reply, a result built in code).
  explicit Document(Value root) noexcept : root_(std::move(root)) {}
  Document(Document&& other) noexcept = default;
  Document& operator=(Document&& other) noexcept {
    if (this != &other) {
      root_ = Value();  // what borrows from the old arena goes before it
      arena_ = std::move(other.arena_);
      root_ = std::move(other.root_);
    }
    return *this;
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document() = default;  // the root first, then the arena it may borrow from

  const Value& root() const noexcept { return root_; }
  Value& root() noexcept { return root_; }

  // Parses `text` as one document, by read_document's rules and with its messages. A text of
  // 64 KiB or more is read into the document's own arena and kept there (moved out of `text`);
  // a shorter one into values of their own, which is cheaper at that size. On failure `text`
  // stays the caller's, to be quoted.
  static util::Result<Document> read(util::Buffer& text);
  // The same for the document in `text` from `offset` on (bytes before it are not read, and
  // are kept with the rest).
  static util::Result<Document> read(std::string& text, std::size_t offset);

 private:
  template <class Text>
  static util::Result<Document> read_kept(std::string_view view, Text& text);

  Arena arena_;
  Value root_;  // declared after the arena: destroyed before it
};

}  // namespace json
