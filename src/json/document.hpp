// A JSON document that owns every byte its values use: the arena their blocks come from, and the
// text their strings may be views into; or, for a large one, its text and an index of it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "json/arena.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "util/buffer.hpp"
#include "util/result.hpp"

namespace json {

struct Indexed;

// A root value with the memory it may borrow. A document read from 64 KiB of text or more keeps
// that text and an index of its objects (json/index.hpp) instead of values: it is written from
// them, the members of its root that member() hands out are values of their own, and the whole
// tree is built only if root() asks for it. A short one is a tree of values that own their
// memory. Move-only.
class Document {
 public:
  Document();
  // A document of values that own their memory (a small reply, a result built in code).
  explicit Document(Value root) noexcept;
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The root value; an indexed document builds its tree first, once.
  const Value& root() const;
  Value& root();

  // The member `name` of the root object, or nullptr when the root is no object or has no
  // such member. Changing it changes what the document writes.
  Value* member(std::string_view name);

  // The document's JSON text in `style`, as json::write writes its root.
  std::string text(Style style) const;
  // The same to a descriptor, then `trailer`, as json::write_to_fd does.
  util::Result<void> write_to_fd(Style style, int fd, std::string_view trailer) const;

  // Parses `text` as one document, by read_document's rules and with its messages. A text of
  // 64 KiB or more is kept by the document (moved out of `text`); a shorter one is read into
  // values of their own. On failure `text` stays the caller's, to be quoted.
  static util::Result<Document> read(util::Buffer& text);
  // The same for the document in `text` from `offset` on (bytes before it are not read, and
  // are kept with the rest).
  static util::Result<Document> read(std::string& text, std::size_t offset);

 private:
  template <class Text>
  static util::Result<Document> read_kept(std::string_view view, Text& text);
  void build_tree() const;

  // Declared in this order so that values go before the arena they may borrow from.
  mutable Arena arena_;
  mutable std::unique_ptr<Indexed> indexed_;
  mutable Value root_;
};

}  // namespace json
