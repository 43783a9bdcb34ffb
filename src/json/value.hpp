// The JSON value: null, boolean, number, string, array or object with members in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace json {

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class Arena;
struct Member;

// A JSON value: null, boolean, number (unsigned 64-bit, signed 64-bit for negative values, or
// double), string, array, or object whose members are unique and kept in ascending byte order
// of their names. Sixteen bytes: short strings live inline, containers own one exact-size block.
class Value {
 public:
  Value() noexcept { set_tag(kNull); }
  // Literals, numbers and texts convert implicitly, so that building a document reads like JSON:
  // `object.set("ok", true)`.
  // NOLINTBEGIN(google-explicit-constructor): these conversions are the point of the type.
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept { set_tag(b ? kTrue : kFalse); }
  Value(std::uint64_t n) noexcept;
  // A non-negative signed value is held as unsigned, so equal numbers compare equal.
  Value(std::int64_t n) noexcept;
  Value(int n) noexcept : Value(std::int64_t{n}) {}
  Value(double d) noexcept;
  Value(std::string_view s);
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(const std::string& s) : Value(std::string_view(s)) {}
  // NOLINTEND(google-explicit-constructor)

  // An empty array or object, with room for `reserve` entries.
  static Value array(std::size_t reserve = 0);
  static Value object(std::size_t reserve = 0);
  // Takes the entries by move; object members are sorted and, for equal names, the last wins.
  static Value array_from(Value* items, std::size_t count);
  static Value object_from(Member* members, std::size_t count);
  // The same with blocks from `arena`, and a text that `arena` holds or that lives as long:
  // such values borrow their memory (they free none of it) and must not outlive it. Copies of
  // them own theirs; a borrowed container that grows moves to memory of its own.
  static Value array_from(Value* items, std::size_t count, Arena& arena);
  static Value object_from(Member* members, std::size_t count, Arena& arena);
  static Value borrowed_text(std::string_view s);

  Value(const Value& other);
  Value(Value&& other) noexcept : Value(other, Steal{}) {}
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.set_tag(kNull);
    }
    return *this;
  }
  ~Value() { release(); }

  Kind kind() const noexcept;
  bool is_null() const noexcept { return tag() == kNull; }
  bool is_bool() const noexcept { return tag() == kFalse || tag() == kTrue; }
  bool is_number() const noexcept { return tag() >= kU64 && tag() <= kDouble; }
  bool is_u64() const noexcept { return tag() == kU64; }
  bool is_i64() const noexcept { return tag() == kI64; }
  bool is_double() const noexcept { return tag() == kDouble; }
  bool is_string() const noexcept { return tag() == kShortString || tag() == kLongString; }
  bool is_array() const noexcept { return tag() == kArray; }
  bool is_object() const noexcept { return tag() == kObject; }

  // Accessors; each requires the matching kind.
  bool as_bool() const noexcept { return tag() == kTrue; }
  std::uint64_t as_u64() const noexcept;
  std::int64_t as_i64() const noexcept;
  double as_double() const noexcept;
  std::string_view as_string() const noexcept;

  // Array elements or object members (empty for other kinds).
  std::span<const Value> items() const noexcept;
  std::span<Value> items() noexcept;
  std::span<const Member> members() const noexcept;
  std::span<Member> members() noexcept;
  std::size_t size() const noexcept { return is_array() || is_object() ? block_size() : 0; }

  // Appends to an array.
  void push_back(Value item);
  // The member named `name` of an object, or null when this is no object or has no such member.
  const Value* find(std::string_view name) const noexcept;
  Value* find(std::string_view name) noexcept;
  // Sets the member `name` of an object, replacing an existing one.
  void set(std::string_view name, Value value);

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  enum Tag : std::uint8_t {
    kNull,
    kFalse,
    kTrue,
    kU64,
    kI64,
    kDouble,
    kShortString,
    kLongString,
    kArray,
    kObject,
  };
  static constexpr std::size_t kShortCapacity = 14;
  static constexpr std::size_t kTagByte = 15;
  static constexpr std::size_t kShortLengthByte = 14;
  // Beside the tag: the block or text is not this value's to free.
  static constexpr unsigned char kBorrowed = 0x80;

  Tag tag() const noexcept { return static_cast<Tag>(raw_[kTagByte] & ~kBorrowed); }
  void set_tag(Tag t) noexcept { raw_[kTagByte] = t; }
  bool borrowed() const noexcept { return (raw_[kTagByte] & kBorrowed) != 0; }
  void set_borrowed() noexcept { raw_[kTagByte] |= kBorrowed; }
  // A container over `block` (with its header), taking `count` entries of `entry_size` bytes
  // from `entries` by their bytes and leaving nulls behind.
  static Value adopt_entries(void* block, Tag tag, void* entries, std::size_t count,
                             std::size_t entry_size, bool borrowed) noexcept;
  void* pointer() const noexcept;
  void set_pointer(void* p) noexcept;
  std::size_t block_size() const noexcept;
  void set_block_size(std::size_t n) noexcept;
  std::size_t capacity() const noexcept;
  void grow(std::size_t min_capacity);
  void release() noexcept {
    if (tag() >= kLongString) release_block();
  }
  void release_block() noexcept;
  struct Steal {};
  Value(Value& other, Steal) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.set_tag(kNull);
  }
  friend bool name_less(const Member& a, const Member& b) noexcept;
  friend struct MemberSorter;
  void copy_short(std::string_view s) noexcept;

  alignas(8) unsigned char raw_[16];
};

struct Member {
  Value name;
  Value value;
};

// A text as a JSON string, or null when it is absent.
inline Value text_or_null(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value();
}

}  // namespace json
