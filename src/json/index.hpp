// A large document kept as its checked text and an index of its objects: where the members of
// each stand, sorted as a Value's members are (ascending byte order of the names, of equal names
// the last alone). It is written as its Value would be, byte for byte, without building one; a
// reply of 60 MB then takes its text and a fraction of it, instead of a tree twice its size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "json/write.hpp"
#include "util/buffer.hpp"
#include "util/result.hpp"

namespace json {

// Trivially copyable entries in a util::Buffer: it grows by remapping, never by copying, and
// takes no more memory than the entries use (in steps of 2 MiB).
template <class T>
class PodArray {
 public:
  void push_back(const T& entry) {
    std::memcpy(bytes_.room(sizeof(T)).data(), &entry, sizeof(T));
    bytes_.commit(sizeof(T));
  }
  std::size_t size() const noexcept { return bytes_.size() / sizeof(T); }
  T get(std::size_t k) const noexcept {
    T entry;
    std::memcpy(&entry, bytes_.data() + k * sizeof(T), sizeof(T));
    return entry;
  }
  void set(std::size_t k, const T& entry) noexcept {
    std::memcpy(bytes_.data() + k * sizeof(T), &entry, sizeof(T));
  }

 private:
  util::Buffer bytes_;
};

struct Index {
  struct Object {
    std::uint32_t first;        // its first member in `members`
    std::uint32_t count;        // its members, equal names counted once
    std::uint32_t end_ordinal;  // the ordinal after those of the objects inside it
    std::uint32_t close;        // the offset of its '}'
  };
  struct Member {
    std::uint32_t name;            // the offset of the name's first byte, after its quote
    std::uint32_t length;          // its length in the text; kEscaped set when it has escapes
    std::uint32_t objects_before;  // the ordinal of the first object at or after its value
  };
  static constexpr std::uint32_t kEscaped = 0x80000000U;

  PodArray<Object> objects;  // by ordinal: in the order in which their '{' stand in the text
  PodArray<Member> members;  // each object's together, sorted
  // The names with escapes, decoded, by the offset of their first byte, ascending.
  std::vector<std::pair<std::uint32_t, std::string>> decoded;

  // A member's name as its Value would hold it.
  std::string_view name_of(const Member& member, std::string_view text) const {
    if ((member.length & kEscaped) == 0) return text.substr(member.name, member.length);
    return decoded_name(member.name);
  }
  std::string_view decoded_name(std::uint32_t name) const;
};

// The index of `text` when it is one document by read_document's rules and fits the index's
// 32-bit offsets; nullopt otherwise (read_document then says why, or reads it as a tree).
std::optional<Index> index_document(std::string_view text);

// The value that starts at `offset` of a text that index_document accepted, as a Value of its
// own memory.
Value read_value_at(std::string_view text, std::size_t offset);

// A member of the root object whose value replaces the text's when the document is written.
struct Override {
  std::string name;
  Value value;
};
using Overrides = std::deque<Override>;  // references stay valid as it grows

// Writes an indexed text as its Value, with `overrides` in place of the root's members that
// they name.
void write_indexed(std::string_view text, const Index& index, const Overrides& overrides,
                   Style style, std::string& out);
util::Result<void> write_indexed_to_fd(std::string_view text, const Index& index,
                                       const Overrides& overrides, Style style, int fd,
                                       std::string_view trailer);

// The offset of the value of the root object's member `name`, if the root is an object that
// has one (the last of equal names).
std::optional<std::size_t> root_member_value(std::string_view text, const Index& index,
                                             std::string_view name);

}  // namespace json
