// The 16-byte JSON value: scalars inline, texts short inline or in a block, arrays and objects
// in blocks of their own or in a document's arena.
//
// The file, in order:
//   blocks: their header, allocation from the heap or an arena
//   constructors of scalars and texts; arrays and objects, made empty or from items and
//     members (duplicates dropped, members sorted: MemberSorter remembers an order for the
//     next objects with the same names)
//   copying and releasing; the accessors; growing, push_back, find and set
//   equality; the pointer and size bits beside the tag
#include "json/value.hpp"

#include "json/arena.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>
#include <utility>

namespace json {

namespace {

// Containers own one block: a capacity word followed by the entries.
struct BlockHeader {
  // Counts entries, not bytes. The number in use is kept in the Value itself, so a block can have
  // spare room.
  std::size_t capacity;
};
// Entries start right after the header, so its size must keep them aligned for Value.
static_assert(sizeof(BlockHeader) % alignof(Value) == 0);

template <class Entry>
Entry* entries_of(void* block) {
  return reinterpret_cast<Entry*>(static_cast<BlockHeader*>(block) + 1);
}

// The entries are raw memory until the caller fills them. Room for 3 Values takes 8 + 3 * 16 = 56
// bytes where size_t has 8; a capacity of 0 still yields a block with a header.
template <class Entry>
void* allocate_block(std::size_t capacity) {
  void* block = ::operator new(sizeof(BlockHeader) + capacity * sizeof(Entry));
  static_cast<BlockHeader*>(block)->capacity = capacity;
  return block;
}

template <class Entry>
void* allocate_block(std::size_t capacity, Arena& arena) {
  void* block = arena.allocate(sizeof(BlockHeader) + capacity * sizeof(Entry));
  static_cast<BlockHeader*>(block)->capacity = capacity;
  return block;
}

}  // namespace

// Member names are mostly short strings held inline and zero-padded, which compare as two
// big-endian words without a call to memcmp.
bool name_less(const Member& a, const Member& b) noexcept {
  // Swapping the bytes makes the first character the most significant, so an integer comparison
  // gives byte order: "id" sorts before "ids" because its third byte is the zero padding. The
  // second word takes only 6 bytes, leaving out the length and the tag. The length decides last,
  // for names that differ only in trailing zero bytes, such as "a" and "a\0".
  const Value& x = a.name;
  const Value& y = b.name;
  if (x.tag() == Value::kShortString && y.tag() == Value::kShortString) {
    std::uint64_t x0, y0, x1 = 0, y1 = 0;
    std::memcpy(&x0, x.raw_, 8);
    std::memcpy(&y0, y.raw_, 8);
    if (x0 != y0) return __builtin_bswap64(x0) < __builtin_bswap64(y0);
    std::memcpy(&x1, x.raw_ + 8, 6);
    std::memcpy(&y1, y.raw_ + 8, 6);
    if (x1 != y1) return __builtin_bswap64(x1) < __builtin_bswap64(y1);
    return x.raw_[Value::kShortLengthByte] < y.raw_[Value::kShortLengthByte];
  }
  return x.as_string() < y.as_string();
}

// adopt_entries counts the Values in a run of entries by dividing bytes by this size, and takes a
// Member as exactly two of them.
static_assert(sizeof(Value) == 16);
static_assert(sizeof(Member) == 32);

Value::Value(std::uint64_t n) noexcept {
  std::memcpy(raw_, &n, sizeof n);
  set_tag(kU64);
}

Value::Value(std::int64_t n) noexcept {
  // operator== calls numbers with different tags unequal, so 5 from a signed source must get the
  // same tag as 5 from an unsigned one.
  if (n >= 0) {
    const auto u = static_cast<std::uint64_t>(n);
    std::memcpy(raw_, &u, sizeof u);
    set_tag(kU64);
  } else {
    std::memcpy(raw_, &n, sizeof n);
    set_tag(kI64);
  }
}

Value::Value(double d) noexcept {
  std::memcpy(raw_, &d, sizeof d);
  set_tag(kDouble);
}

// Up to 14 bytes into the zeroed raw bytes, without a call: two overlapping loads and stores
// cover every length from 8 up, and from 4 up to 7; shorter ones go byte by byte.
void Value::copy_short(std::string_view s) noexcept {
  const char* p = s.data();
  const std::size_t n = s.size();
  // For n = 10 the head covers bytes 0 to 7 and the tail bytes 2 to 9; for n = 5 they cover 0 to 3
  // and 1 to 4. The bytes written twice get the same content.
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    std::memcpy(raw_, &head, 8);
    std::memcpy(raw_ + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    std::memcpy(raw_, &head, 4);
    std::memcpy(raw_ + n - 4, &tail, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) raw_[i] = static_cast<unsigned char>(p[i]);
  }
}

Value::Value(std::string_view s) {
  if (s.size() <= kShortCapacity) {
    // The unused bytes must be zero: name_less compares them as padding, and MemberSorter compares
    // all sixteen bytes of a name.
    std::memset(raw_, 0, sizeof raw_);
    copy_short(s);
    raw_[kShortLengthByte] = static_cast<unsigned char>(s.size());
    set_tag(kShortString);
    return;
  }
  // From 15 bytes up the text gets a block of its exact size, with no capacity header and no
  // terminating zero.
  char* text = static_cast<char*>(::operator new(s.size()));
  std::memcpy(text, s.data(), s.size());
  set_pointer(text);
  set_block_size(s.size());
  set_tag(kLongString);
}

Value Value::array(std::size_t reserve) {
  Value v;
  // The value is still null while the block is allocated, so a failed allocation leaves nothing to
  // free.
  v.set_pointer(allocate_block<Value>(reserve));
  v.set_block_size(0);
  v.set_tag(kArray);
  return v;
}

Value Value::object(std::size_t reserve) {
  Value v;
  v.set_pointer(allocate_block<Member>(reserve));
  v.set_block_size(0);
  v.set_tag(kObject);
  return v;
}

[[gnu::always_inline]] inline Value Value::adopt_entries(void* block, Tag tag, void* entries,
                                                         std::size_t count, std::size_t entry_size,
                                                         bool borrowed) noexcept {
  Value v;
  // Values hold no pointers into themselves, so they move by their bytes.
  if (count > 0) std::memcpy(static_cast<BlockHeader*>(block) + 1, entries, count * entry_size);
  // The bytes now belong to the new block. Nulling the sources keeps their destructors from
  // freeing the same memory again. A Member holds two Values, so 3 members mean 6 slots.
  Value* slots = static_cast<Value*>(entries);
  for (std::size_t i = 0, n = count * entry_size / sizeof(Value); i < n; ++i) {
    slots[i].set_tag(kNull);
  }
  v.set_pointer(block);
  v.set_block_size(count);
  v.set_tag(tag);
  // Must follow set_tag, which writes the whole byte and would clear the borrowed bit.
  if (borrowed) v.set_borrowed();
  return v;
}

Value Value::array_from(Value* items, std::size_t count) {
  // The block is allocated before any entry is touched, so if that throws the caller still owns
  // its items.
  return adopt_entries(allocate_block<Value>(count), kArray, items, count, sizeof(Value), false);
}

Value Value::array_from(Value* items, std::size_t count, Arena& arena) {
  return adopt_entries(allocate_block<Value>(count, arena), kArray, items, count, sizeof(Value),
                       true);
}

namespace {

// Of equal names, which a stable sort leaves in their order of appearance, the last is kept.
// Returns how many are kept, at the front.
std::size_t drop_earlier_duplicates(Member* members, std::size_t count) {
  // For a, a, b the first a is skipped, the second moves to place 0 and b to place 1, giving 2. A
  // dropped member is either released when another is moved onto it or left behind the kept ones
  // for the caller to destroy.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Sorted, so a name that is not less than the next one is equal to it.
    if (i + 1 < count && !name_less(members[i], members[i + 1])) continue;
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  return kept;
}

}  // namespace

// Sorts the members of an object by name. A short list is sorted by insertion over their
// places, then moved into order by their bytes (values hold no pointers into themselves). The
// order found last on this thread is kept beside the bytes of the names it sorted, when they
// were all short and distinct, for the last few such objects: the records of a listing repeat
// one set of names in one order (and their nested objects another), and each record after the
// first takes that order without a comparison.
struct MemberSorter {
  static constexpr std::size_t kShort = 16;
  static constexpr std::size_t kMemos = 4;
  struct Memo {
    std::size_t count;  // 0: nothing kept
    unsigned char names[kShort][sizeof(Value)];
    unsigned char order[kShort];  // place in order -> place as they came
  };

  // Returns how many are kept, at the front.
  static std::size_t sort(Member* members, std::size_t count) {
    if (count < 2) return count;
    if (count > kShort) {
      // Stability matters here: equal names must stay in order of appearance for the last one to
      // win.
      std::stable_sort(members, members + count, name_less);
      return drop_earlier_duplicates(members, count);
    }
    Memos& memos = last;
    // An empty memo has count 0 and cannot match, since count is at least 2 here. On a match the
    // names are known to be distinct, so no search for duplicates is needed.
    for (const Memo& memo : memos.memo) {
      if (count == memo.count && same_names(members, count, memo)) {
        permute(members, count, memo.order);
        return count;
      }
    }
    unsigned char order[kShort];
    const bool distinct = find_order(members, count, order);
    // Long names are not remembered because their bytes hold a pointer, which says nothing lasting
    // about the text. This must come before permute, as the memo records the names in the order
    // they came.
    if (distinct && all_short(members, count)) {
      remember(members, count, order, memos.memo[memos.next]);
      // The slots are replaced in turn, 0, 1, 2, 3 and then 0 again, whether or not they were
      // matched lately.
      memos.next = (memos.next + 1) % kMemos;
    }
    permute(members, count, order);
    return distinct ? count : drop_earlier_duplicates(members, count);
  }

 private:
  struct Memos {
    Memo memo[kMemos];
    std::size_t next;  // the one to replace
  };
  // One per thread, so sorting needs no lock.
  static thread_local Memos last;

  // Insertion sort of the places; true when no two names are equal.
  static bool find_order(const Member* members, std::size_t count, unsigned char* order) {
    // Names c, a, b give the places 0, then 1 0, then 1 2 0: the member that came second goes
    // first. Only a strictly smaller name moves ahead, so equal names keep their order of
    // appearance.
    for (std::size_t i = 0; i < count; ++i) {
      const auto place = static_cast<unsigned char>(i);
      std::size_t j = i;
      for (; j > 0 && name_less(members[place], members[order[j - 1]]); --j)
        order[j] = order[j - 1];
      order[j] = place;
    }
    // After sorting, equal names are neighbours, so comparing adjacent pairs finds every
    // duplicate.
    for (std::size_t k = 0; k + 1 < count; ++k) {
      if (!name_less(members[order[k]], members[order[k + 1]])) return false;
    }
    return true;
  }
  static void permute(Member* members, std::size_t count, const unsigned char* order) {
    // Copying raw bytes runs no constructor or destructor. That is sound only while order names
    // each place exactly once; a repeated place would give two values the same block. The buffer
    // limits count to kShort.
    alignas(Member) unsigned char came[kShort * sizeof(Member)];
    std::memcpy(came, static_cast<void*>(members), count * sizeof(Member));
    for (std::size_t k = 0; k < count; ++k) {
      std::memcpy(static_cast<void*>(members + k), came + order[k] * sizeof(Member),
                  sizeof(Member));
    }
  }
  static bool all_short(const Member* members, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      if (members[i].name.tag() != Value::kShortString) return false;
    }
    return true;
  }
  static bool same_names(const Member* members, std::size_t count, const Memo& memo) {
    for (std::size_t i = 0; i < count; ++i) {
      // Compares text, padding, length and tag together, so a long name never matches a remembered
      // short one.
      if (std::memcmp(members[i].name.raw_, memo.names[i], sizeof(Value)) != 0) return false;
    }
    return true;
  }
  static void remember(const Member* members, std::size_t count, const unsigned char* order,
                       Memo& memo) {
    for (std::size_t i = 0; i < count; ++i) {
      std::memcpy(memo.names[i], members[i].name.raw_, sizeof(Value));
    }
    std::memcpy(memo.order, order, count);
    memo.count = count;
  }
};

thread_local MemberSorter::Memos MemberSorter::last{};

Value Value::object_from(Member* members, std::size_t count) {
  // Sorting comes first so that the block is sized for the members kept, without room for
  // duplicates. It rearranges the caller's array in place.
  const std::size_t kept = MemberSorter::sort(members, count);
  return adopt_entries(allocate_block<Member>(kept), kObject, members, kept, sizeof(Member), false);
}

Value Value::object_from(Member* members, std::size_t count, Arena& arena) {
  const std::size_t kept = MemberSorter::sort(members, count);
  return adopt_entries(allocate_block<Member>(kept, arena), kObject, members, kept, sizeof(Member),
                       true);
}

Value Value::borrowed_text(std::string_view s) {
  // A text of up to 14 bytes is copied inline, so that value does not depend on the lifetime of
  // `s`.
  if (s.size() <= kShortCapacity) return Value(s);
  Value v;
  v.set_pointer(const_cast<char*>(s.data()));
  v.set_block_size(s.size());
  v.set_tag(kLongString);
  v.set_borrowed();
  return v;
}

Value::Value(const Value& other) {
  switch (other.tag()) {
    case kLongString:
      // Makes an owned copy even when the source is borrowed, since this constructor sets the tag
      // without the borrowed bit.
      new (this) Value(other.as_string());
      return;
    case kArray: {
      const auto source = other.items();
      // The raw bytes are not initialised yet, and the move assignment below releases the old
      // content according to its tag. Null makes that release do nothing.
      set_tag(kNull);
      *this = array(source.size());
      Value* target = entries_of<Value>(pointer());
      // The slots are raw memory, so copies are constructed in place; each copies its own contents
      // in turn, down through nested containers.
      for (std::size_t i = 0; i < source.size(); ++i) new (target + i) Value(source[i]);
      set_block_size(source.size());
      return;
    }
    case kObject: {
      const auto source = other.members();
      set_tag(kNull);
      *this = object(source.size());
      Member* target = entries_of<Member>(pointer());
      for (std::size_t i = 0; i < source.size(); ++i) new (target + i) Member(source[i]);
      set_block_size(source.size());
      return;
    }
    default:
      std::memcpy(raw_, other.raw_, sizeof raw_);
  }
}

Value& Value::operator=(const Value& other) {
  // The copy is complete before the old content is released. So assigning a value one of its own
  // elements works, and a failed copy leaves this value unchanged.
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::release_block() noexcept {
  switch (tag()) {
    case kLongString:
      if (!borrowed()) ::operator delete(pointer());
      break;
    case kArray: {
      Value* items = entries_of<Value>(pointer());
      // The entries are destroyed even in a borrowed block, because an entry may own memory, for
      // instance a long string stored there later. Nested containers are released by recursion.
      for (std::size_t i = 0, n = block_size(); i < n; ++i) items[i].~Value();
      if (!borrowed()) ::operator delete(pointer());
      break;
    }
    case kObject: {
      Member* members = entries_of<Member>(pointer());
      for (std::size_t i = 0, n = block_size(); i < n; ++i) members[i].~Member();
      if (!borrowed()) ::operator delete(pointer());
      break;
    }
    default:
      break;
  }
  // Makes a second release harmless, and leaves the value ready to be overwritten.
  set_tag(kNull);
}

Kind Value::kind() const noexcept {
  switch (tag()) {
    case kNull:
      return Kind::Null;
    case kFalse:
    case kTrue:
      return Kind::Bool;
    case kU64:
    case kI64:
    case kDouble:
      return Kind::Number;
    case kShortString:
    case kLongString:
      return Kind::String;
    case kArray:
      return Kind::Array;
    case kObject:
      return Kind::Object;
  }
  return Kind::Null;
}

std::uint64_t Value::as_u64() const noexcept {
  assert(is_u64());
  std::uint64_t n;
  std::memcpy(&n, raw_, sizeof n);
  return n;
}

std::int64_t Value::as_i64() const noexcept {
  // Holds only for negative numbers: a value built from the signed number 5 is tagged unsigned and
  // must be read with as_u64.
  assert(is_i64());
  std::int64_t n;
  std::memcpy(&n, raw_, sizeof n);
  return n;
}

double Value::as_double() const noexcept {
  assert(is_double());
  double d;
  std::memcpy(&d, raw_, sizeof d);
  return d;
}

std::string_view Value::as_string() const noexcept {
  if (tag() == kShortString) {
    // The view points into this Value itself, so it is lost when the value is moved, reassigned or
    // destroyed. Neither form of text is zero-terminated.
    return {reinterpret_cast<const char*>(raw_), raw_[kShortLengthByte]};
  }
  assert(tag() == kLongString);
  return {static_cast<const char*>(pointer()), block_size()};
}

std::span<const Value> Value::items() const noexcept {
  if (!is_array()) return {};
  return {entries_of<Value>(pointer()), block_size()};
}

std::span<Value> Value::items() noexcept {
  if (!is_array()) return {};
  // The span points into the block, so a push_back that grows the array leaves it dangling.
  return {entries_of<Value>(pointer()), block_size()};
}

std::span<const Member> Value::members() const noexcept {
  if (!is_object()) return {};
  return {entries_of<Member>(pointer()), block_size()};
}

std::span<Member> Value::members() noexcept {
  if (!is_object()) return {};
  // Values may be changed through this span, but changing a name could break the order that find
  // and set search by.
  return {entries_of<Member>(pointer()), block_size()};
}

void Value::grow(std::size_t min_capacity) {
  const std::size_t old_capacity = capacity();
  if (min_capacity <= old_capacity) return;
  // Doubling keeps repeated appends cheap: from capacity 0, single appends lead to 1, 2, 4 and 8.
  const std::size_t new_capacity = std::max(min_capacity, old_capacity * 2);
  const std::size_t entry = is_array() ? sizeof(Value) : sizeof(Member);
  void* block = ::operator new(sizeof(BlockHeader) + new_capacity * entry);
  static_cast<BlockHeader*>(block)->capacity = new_capacity;
  // The entries move by their bytes, so the old block is freed below without running their
  // destructors. A borrowed one is left to its arena.
  std::memcpy(static_cast<BlockHeader*>(block) + 1, static_cast<BlockHeader*>(pointer()) + 1,
              block_size() * entry);
  if (!borrowed()) ::operator delete(pointer());
  set_pointer(block);
  set_tag(tag());  // the new block is this value's own
}

// `item` is taken by value, so appending a copy of one of the array's own elements works even when
// grow frees the old block.
void Value::push_back(Value item) {
  assert(is_array());
  const std::size_t n = block_size();
  grow(n + 1);
  new (entries_of<Value>(pointer()) + n) Value(std::move(item));
  set_block_size(n + 1);
}

const Value* Value::find(std::string_view name) const noexcept {
  // Gives an empty span when this is no object, so the search ends at once and returns null.
  const auto all = members();
  // Text comparison orders bytes as unsigned, just as name_less does; the binary search needs the
  // two to agree.
  auto it = std::lower_bound(all.begin(), all.end(), name, [](const Member& m, std::string_view k) {
    return m.name.as_string() < k;
  });
  if (it == all.end() || it->name.as_string() != name) return nullptr;
  return &it->value;
}

Value* Value::find(std::string_view name) noexcept {
  return const_cast<Value*>(std::as_const(*this).find(name));
}

void Value::set(std::string_view name, Value value) {
  assert(is_object());
  const auto all = members();
  auto it = std::lower_bound(all.begin(), all.end(), name, [](const Member& m, std::string_view k) {
    return m.name.as_string() < k;
  });
  if (it != all.end() && it->name.as_string() == name) {
    it->value = std::move(value);
    return;
  }
  // Kept as a number because grow may replace the block, which would invalidate the iterator.
  const auto index = static_cast<std::size_t>(it - all.begin());
  const std::size_t n = block_size();
  grow(n + 1);
  Member* entries = entries_of<Member>(pointer());
  // Setting b among a and c gives index 1 and shifts one member up. The ranges can overlap, hence
  // memmove. The gap still holds the old bytes of the shifted member, so the new one is
  // constructed there; assigning would release memory that member still uses.
  std::memmove(static_cast<void*>(entries + index + 1), static_cast<void*>(entries + index),
               (n - index) * sizeof(Member));
  new (entries + index) Member{Value(name), std::move(value)};
  set_block_size(n + 1);
}

bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Number:
      // Unsigned 1 and double 1.0 are therefore unequal. Doubles compare as usual, so a NaN is not
      // equal to itself.
      if (a.tag() != b.tag()) return false;
      if (a.is_u64()) return a.as_u64() == b.as_u64();
      if (a.is_i64()) return a.as_i64() == b.as_i64();
      return a.as_double() == b.as_double();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array:
      // Passing both ends makes arrays of different lengths unequal.
      return std::equal(a.items().begin(), a.items().end(), b.items().begin(), b.items().end());
    case Kind::Object: {
      const auto x = a.members();
      const auto y = b.members();
      // Sorted unique names let members be compared pairwise, so the order in which they were
      // added does not matter.
      return std::equal(
          x.begin(), x.end(), y.begin(), y.end(),
          [](const Member& m, const Member& n) { return m.name == n.name && m.value == n.value; });
    }
  }
  return false;
}

void* Value::pointer() const noexcept {
  void* p;
  std::memcpy(&p, raw_, sizeof p);
  return p;
}

void Value::set_pointer(void* p) noexcept {
  std::memcpy(raw_, &p, sizeof p);
}

std::size_t Value::block_size() const noexcept {
  std::uint64_t n = 0;
  // Counts entries for a container and bytes for a long string. A size of 300 is stored as the
  // bytes 2C 01 and five zeros.
  std::memcpy(&n, raw_ + 8, 7);  // little-endian: the low seven bytes
  return static_cast<std::size_t>(n);
}

void Value::set_block_size(std::size_t n) noexcept {
  const auto wide = static_cast<std::uint64_t>(n);
  // Seven bytes leave the tag in byte 15 untouched, and limit a size to less than 2^56.
  std::memcpy(raw_ + 8, &wide, 7);
}

std::size_t Value::capacity() const noexcept {
  // Valid only for arrays and objects: a long string's pointer leads straight to its text, with no
  // header.
  return static_cast<const BlockHeader*>(pointer())->capacity;
}

}  // namespace json
