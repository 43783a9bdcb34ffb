#include "json/document.hpp"

#include "json/index.hpp"
#include "json/read.hpp"

namespace json {

// A large document: its text (kept by the arena), the index, and the root's members handed out.
struct Indexed {
  std::string_view text;
  Index index;
  Overrides overrides;
};

namespace {

// Below this size a document's values are made one by one, each owning its memory: an index
// costs more than it saves for a short reply.
constexpr std::size_t kIndexFrom = std::size_t{64} << 10;

}  // namespace

Document::Document() = default;
Document::Document(Value root) noexcept : root_(std::move(root)) {}
Document::Document(Document&& other) noexcept = default;
Document::~Document() = default;

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    root_ = Value();  // what borrows from the old arena goes before it
    indexed_ = std::move(other.indexed_);
    arena_ = std::move(other.arena_);
    root_ = std::move(other.root_);
  }
  return *this;
}

template <class Text>
util::Result<Document> Document::read_kept(std::string_view view, Text& text) {
  if (view.size() < kIndexFrom) {
    auto value = read_document(view);
    if (!value) return std::move(value).error();
    return Document(std::move(*value));
  }
  auto index = index_document(view);
  if (!index) {
    // Not a document (the reader says why), or beyond the index's offsets: a tree, then.
    Document document;
    auto value = read_document(view, document.arena_);
    if (!value) return std::move(value).error();
    document.root_ = std::move(*value);
    document.arena_.keep(std::move(text));  // the views stay valid: the bytes do not move
    return document;
  }
  Document document;
  document.indexed_ = std::make_unique<Indexed>(Indexed{view, std::move(*index), {}});
  document.arena_.keep(std::move(text));
  return document;
}

util::Result<Document> Document::read(util::Buffer& text) {
  return read_kept(text.view(), text);
}

util::Result<Document> Document::read(std::string& text, std::size_t offset) {
  return read_kept(std::string_view(text).substr(offset), text);
}

void Document::build_tree() const {
  if (!indexed_) return;
  auto value = read_document(indexed_->text, arena_);  // checked when it was indexed
  root_ = value ? std::move(*value) : Value();
  for (Override& entry : indexed_->overrides) root_.set(entry.name, std::move(entry.value));
  indexed_.reset();
}

const Value& Document::root() const {
  build_tree();
  return root_;
}

Value& Document::root() {
  build_tree();
  return root_;
}

Value* Document::member(std::string_view name) {
  if (!indexed_) return root_.find(name);
  for (Override& entry : indexed_->overrides) {
    if (entry.name == name) return &entry.value;
  }
  const auto at = root_member_value(indexed_->text, indexed_->index, name);
  if (!at) return nullptr;
  indexed_->overrides.push_back(Override{std::string(name), read_value_at(indexed_->text, *at)});
  return &indexed_->overrides.back().value;
}

std::string Document::text(Style style) const {
  if (!indexed_) return to_text(root_, style);
  std::string out;
  write_indexed(indexed_->text, indexed_->index, indexed_->overrides, style, out);
  return out;
}

util::Result<void> Document::write_to_fd(Style style, int fd, std::string_view trailer) const {
  if (!indexed_) return json::write_to_fd(root_, style, fd, trailer);
  return write_indexed_to_fd(indexed_->text, indexed_->index, indexed_->overrides, style, fd,
                             trailer);
}

}  // namespace json
