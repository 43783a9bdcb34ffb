#include "json/document.hpp"

#include "json/read.hpp"

namespace json {

namespace {

// Below this size a document's values are made one by one, each owning its memory: an arena
// costs more than it saves for a short reply.
constexpr std::size_t kArenaFrom = std::size_t{64} << 10;

}  // namespace

template <class Text>
util::Result<Document> Document::read_kept(std::string_view view, Text& text) {
  if (view.size() < kArenaFrom) {
    auto value = read_document(view);
    if (!value) return std::move(value).error();
    return Document(std::move(*value));
  }
  Document document;
  auto value = read_document(view, document.arena_);
  if (!value) return std::move(value).error();
  document.root_ = std::move(*value);
  document.arena_.keep(std::move(text));  // the views stay valid: the bytes do not move
  return document;
}

util::Result<Document> Document::read(util::Buffer& text) {
  return read_kept(text.view(), text);
}

util::Result<Document> Document::read(std::string& text, std::size_t offset) {
  return read_kept(std::string_view(text).substr(offset), text);
}

}  // namespace json
