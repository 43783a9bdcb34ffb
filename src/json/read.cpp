// The strict JSON reader, with the configuration file's exact messages and positions.
//
// The file, in order:
//   numbers as text to double (exact, shortest round trip), UTF-8 out of \u escapes
//   class Parser: failures and their positions; idents and numbers; strings and escapes
//     (kept, or only checked); values, arrays and objects into values of their own or into an
//     arena; skipping the values of members a record does not know
//   the invalid-type texts: how a value found is described
//   records (read_record): the StoredConfig shape as an object or as an array
//   the entry points: read_document, read_document into an arena, read_record
#include "json/read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "json/arena.hpp"
#include "json/index.hpp"
#include "json/lexeme.hpp"
#include "json/plain.hpp"
#include "json/write.hpp"
#include "util/text.hpp"

namespace json {

namespace {

constexpr int kEnd = -1;
constexpr int kMaxDepth = 128;

using util::hex_value;
constexpr auto is_digit = util::is_ascii_digit;

inline bool special_byte(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20;
}

// A failure either knows its place (the index handed to position_of) or takes the reader's
// place at the moment the enclosing record finishes, as value-level checks do.
struct Failure {
  std::string message;
  bool positioned = false;
  std::size_t index = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text, Arena* arena = nullptr)
      : p_(text.data()), n_(text.size()), arena_(arena) {}

  bool parse_value(Value& out);
  // Checks one value as parse_value would read it, noting its objects in `index`.
  bool index_value(Index& index);
  std::size_t position() const { return i_; }
  void move_to(std::size_t i) { i_ = i; }
  bool read_record(const RecordShape& shape, std::vector<std::optional<std::string>>& fields);
  bool expect_end() {
    if (skip_whitespace() != kEnd) return fail_peek("trailing characters");
    return true;
  }
  std::string failure_text() const;

 private:
  int peek() const { return i_ < n_ ? static_cast<unsigned char>(p_[i_]) : kEnd; }
  int skip_whitespace() {
    while (i_ < n_) {
      const char c = p_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++i_;
    }
    return kEnd;
  }

  // At the byte just consumed (or the end of the input).
  bool fail_here(std::string message) { return fail_at(std::move(message), i_); }
  // At the byte about to be read (or the end of the input).
  bool fail_peek(std::string message) { return fail_at(std::move(message), i_ < n_ ? i_ + 1 : n_); }
  bool fail_at(std::string message, std::size_t index) {
    failure_ = Failure{std::move(message), true, index};
    return false;
  }
  bool fail_unplaced(std::string message) {
    failure_ = Failure{std::move(message), false, 0};
    return false;
  }
  void place_failure() {
    if (!failure_.positioned) {
      failure_.positioned = true;
      failure_.index = i_;
    }
  }

  bool parse_ident(const char* rest);
  bool parse_number(bool positive, Value* out);
  bool scan_integer(std::uint64_t& significand, bool& is_float);
  bool scan_fraction_and_exponent(bool& is_float);
  bool make_number(bool positive, std::uint64_t significand, bool is_float, std::size_t start,
                   Value& out);
  bool scan_string(bool keep);
  bool parse_escape(bool validate);
  bool parse_unicode_escape(bool validate);
  bool decode_hex(std::uint32_t& value);
  bool parse_string_value(Value& out);
  [[gnu::noinline]] Value text_in_arena();
  bool parse_array(Value& out);
  bool parse_object(Value& out);
  // Where the reader stands before the next element of a container.
  enum class Next { Element, End, Failed };
  // Skips the separator before the next element of a container closed by `close`: nothing
  // before the first (`first` is then cleared), a comma before every other. Element: the reader
  // is at the element; End: at `close`, not consumed; Failed: the failure is set.
  Next next_element(char close, bool& first);
  bool index_array(Index& index);
  bool index_object(Index& index);
  bool check_number(bool positive);
  void sort_members(Index& index, std::size_t base);
  bool ignore_value();
  bool ignore_scalar(int c);
  bool ignore_key();
  bool ignore_after_value(std::string& frames);

  bool read_optional_text(std::optional<std::string>& field);
  bool invalid_type(std::string_view expected);
  bool record_seq(const RecordShape& shape, std::vector<std::optional<std::string>>& fields);
  bool record_map(const RecordShape& shape, std::vector<std::optional<std::string>>& fields);
  bool end_seq();
  bool end_map();
  bool object_colon();

  const char* p_;
  std::size_t n_;
  Arena* arena_;  // where blocks and texts go, or nullptr for values that own theirs
  std::size_t i_ = 0;
  int depth_left_ = kMaxDepth;
  Failure failure_;
  std::string scratch_;
  std::string_view text_;  // the last string read, in the input or in scratch_
  std::vector<Value> values_;
  std::vector<Member> members_;
  // The members of the objects still open, when indexing, with the first eight bytes of each
  // name as a number that orders as they do, and its length.
  struct Pending {
    Index::Member member;
    std::uint64_t key;
    std::size_t size;
    std::size_t place;  // where in pending_ it was put
  };
  std::vector<Pending> pending_;
  // The orders of the last few objects whose names are all short (records of one kind mostly
  // share theirs): their names' keys and lengths, and the members kept, in order.
  struct Shape {
    std::vector<std::uint64_t> keys;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> order;
  };
  bool known_shape(Index& index, std::size_t base);
  void remember_shape(std::size_t base, std::size_t kept_from);
  std::array<Shape, 4> shapes_;
  std::size_t next_shape_ = 0;
};

std::string Parser::failure_text() const {
  const std::size_t index = failure_.index;
  std::size_t line_start = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (p_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::string text = failure_.message;
  text += " at line ";
  text += std::to_string(line);
  text += " column ";
  text += std::to_string(index - line_start);
  return text;
}

bool Parser::parse_ident(const char* rest) {
  for (; *rest != '\0'; ++rest) {
    if (i_ == n_) return fail_here("EOF while parsing a value");
    if (p_[i_++] != *rest) return fail_here("expected ident");
  }
  return true;
}

bool Parser::parse_number(bool positive, Value* out) {
  const std::size_t start = positive ? i_ : i_ - 1;
  std::uint64_t significand = 0;
  bool is_float = false;
  if (!scan_integer(significand, is_float) || !scan_fraction_and_exponent(is_float)) return false;
  if (out == nullptr) return true;
  return make_number(positive, significand, is_float, start, *out);
}

// The integer digits: no leading zero; past u64 the number is kept as a double, like any
// other too long for an integer.
bool Parser::scan_integer(std::uint64_t& significand, bool& is_float) {
  if (i_ == n_) return fail_here("EOF while parsing a value");
  const int first = static_cast<unsigned char>(p_[i_++]);
  if (first == '0') {
    if (is_digit(peek())) return fail_peek("invalid number");
    return true;
  }
  if (first < '1' || first > '9') return fail_here("invalid number");
  significand = static_cast<std::uint64_t>(first - '0');
  for (; i_ < n_ && is_digit(p_[i_]); ++i_) {
    if (is_float) continue;
    const auto digit = static_cast<std::uint64_t>(p_[i_] - '0');
    is_float = __builtin_mul_overflow(significand, 10, &significand) ||
               __builtin_add_overflow(significand, digit, &significand);
  }
  return true;
}

bool Parser::scan_fraction_and_exponent(bool& is_float) {
  if (peek() == '.') {
    ++i_;
    if (i_ == n_) return fail_peek("EOF while parsing a value");
    if (!is_digit(p_[i_])) return fail_peek("invalid number");
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++i_;
    if (peek() == '+' || peek() == '-') ++i_;
    if (i_ == n_) return fail_here("EOF while parsing a value");
    if (!is_digit(p_[i_++])) return fail_here("invalid number");
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    is_float = true;
  }
  return true;
}

// The number's value: an unsigned or (negative) signed integer when it is one, else a double.
bool Parser::make_number(bool positive, std::uint64_t significand, bool is_float, std::size_t start,
                         Value& out) {
  if (!is_float) {
    if (positive) {
      out = Value(significand);
      return true;
    }
    if (significand == 0) {
      out = Value(-0.0);
      return true;
    }
    if (significand <= (std::uint64_t{1} << 63)) {
      out = Value(-static_cast<std::int64_t>(significand - 1) - 1);
      return true;
    }
  }
  const double d = decimal_to_double(std::string_view(p_ + start, i_ - start));
  if (std::isinf(d)) return fail_here("number out of range");
  out = Value(d);
  return true;
}

bool Parser::decode_hex(std::uint32_t& value) {
  if (n_ - i_ < 4) {
    i_ = n_;
    return fail_here("EOF while parsing a string");
  }
  value = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(static_cast<unsigned char>(p_[i_++]));
    if (digit < 0) return fail_here("invalid escape");
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// The character that a one-letter escape stands for, or 0 when the letter is none.
char simple_escape(char letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return letter;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

// After a backslash. With `validate`, surrogates must pair up and the text goes to scratch_.
bool Parser::parse_escape(bool validate) {
  if (i_ == n_) return fail_here("EOF while parsing a string");
  const char c = p_[i_++];
  if (c == 'u') return parse_unicode_escape(validate);
  const char plain = simple_escape(c);
  if (plain == 0) return fail_here("invalid escape");
  if (validate) scratch_.push_back(plain);
  return true;
}

// After "\u": four hex digits, and a second escape after a leading surrogate.
bool Parser::parse_unicode_escape(bool validate) {
  std::uint32_t unit;
  if (!decode_hex(unit)) return false;
  if (!validate) return true;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  if (unit < 0xD800 || unit > 0xDBFF) {
    append_utf8(unit, scratch_);
    return true;
  }
  if (i_ == n_) return fail_here("EOF while parsing a string");
  if (p_[i_++] != '\\') return fail_here("unexpected end of hex escape");
  if (i_ == n_) return fail_here("EOF while parsing a string");
  if (p_[i_++] != 'u') return fail_here("unexpected end of hex escape");
  std::uint32_t low;
  if (!decode_hex(low)) return false;
  if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
  append_utf8((((unit - 0xD800) << 10) | (low - 0xDC00)) + 0x10000, scratch_);
  return true;
}

// After the opening quote. With `keep`, text_ holds the unescaped text afterwards.
bool Parser::scan_string(bool keep) {
  std::size_t start = i_;
  bool copied = false;
  for (;;) {
    i_ = skip_plain_words(p_, i_, n_);
    while (i_ < n_ && !special_byte(static_cast<unsigned char>(p_[i_]))) ++i_;
    if (i_ == n_) return fail_here("EOF while parsing a string");
    const char c = p_[i_];
    if (c == '"') {
      if (keep) {
        if (copied) {
          scratch_.append(p_ + start, i_ - start);
          text_ = scratch_;
        } else {
          text_ = std::string_view(p_ + start, i_ - start);
        }
      }
      ++i_;
      return true;
    }
    if (c == '\\') {
      if (keep) {
        if (!copied) scratch_.clear();
        copied = true;
        scratch_.append(p_ + start, i_ - start);
      }
      ++i_;
      if (!parse_escape(keep)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

[[gnu::always_inline]] inline bool Parser::parse_string_value(Value& out) {
  if (!scan_string(true)) return false;
  if (arena_ == nullptr) {
    out = Value(text_);
  } else {
    out = text_in_arena();
  }
  return true;
}

// The string just read, borrowing from the arena: a view into the document when it had no
// escape, else a copy of its text.
Value Parser::text_in_arena() {
  if (text_.data() != scratch_.data()) return Value::borrowed_text(text_);
  char* copy = static_cast<char*>(arena_->allocate(text_.size()));
  if (!text_.empty()) std::memcpy(copy, text_.data(), text_.size());
  return Value::borrowed_text(std::string_view(copy, text_.size()));
}

bool Parser::parse_value(Value& out) {
  const int c = skip_whitespace();
  switch (c) {
    case kEnd:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      out = Value();
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      out = Value(true);
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      out = Value(false);
      return true;
    case '-':
      ++i_;
      return parse_number(false, &out);
    case '"':
      ++i_;
      return parse_string_value(out);
    case '[':
    case '{': {
      if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
      ++i_;
      const bool ok = c == '[' ? parse_array(out) : parse_object(out);
      ++depth_left_;
      return ok;
    }
    default:
      if (is_digit(c)) return parse_number(true, &out);
      return fail_peek("expected value");
  }
}

Parser::Next Parser::next_element(char close, bool& first) {
  const bool list = close == ']';
  int c = skip_whitespace();
  if (c == close) return Next::End;
  if (c == ',' && !first) {
    ++i_;
    c = skip_whitespace();
  } else if (c == kEnd) {
    fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    return Next::Failed;
  } else if (first) {
    first = false;
  } else {
    fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
    return Next::Failed;
  }
  if (c == close) {
    fail_peek("trailing comma");
    return Next::Failed;
  }
  if (c == kEnd) {
    fail_peek("EOF while parsing a value");
    return Next::Failed;
  }
  return Next::Element;
}

bool Parser::parse_array(Value& out) {
  const std::size_t base = values_.size();
  bool first = true;
  for (Next next; (next = next_element(']', first)) != Next::End;) {
    if (next == Next::Failed) return false;
    Value item;
    if (!parse_value(item)) return false;
    values_.push_back(std::move(item));
  }
  ++i_;
  Value* items = values_.data() + base;
  const std::size_t count = values_.size() - base;
  out = arena_ != nullptr ? Value::array_from(items, count, *arena_)
                          : Value::array_from(items, count);
  values_.resize(base);
  return true;
}

bool Parser::object_colon() {
  const int c = skip_whitespace();
  if (c == ':') {
    ++i_;
    return true;
  }
  if (c == kEnd) return fail_peek("EOF while parsing an object");
  return fail_peek("expected `:`");
}

bool Parser::parse_object(Value& out) {
  const std::size_t base = members_.size();
  bool first = true;
  for (Next next; (next = next_element('}', first)) != Next::End;) {
    if (next == Next::Failed) return false;
    if (skip_whitespace() != '"') return fail_peek("key must be a string");
    ++i_;
    Member member;
    if (!parse_string_value(member.name)) return false;
    if (!object_colon()) return false;
    if (!parse_value(member.value)) return false;
    members_.push_back(std::move(member));
  }
  ++i_;
  Member* members = members_.data() + base;
  const std::size_t count = members_.size() - base;
  out = arena_ != nullptr ? Value::object_from(members, count, *arena_)
                          : Value::object_from(members, count);
  members_.resize(base);
  return true;
}

// --- Indexing: the checks of parse_value, nothing built but the index of the objects ---------

// The first eight bytes of a name, big-endian and padded with zeros: numbers that order as the
// names do wherever they differ in those bytes. `readable` bytes from the name's start may be
// read (a name in the text is followed by its quote, a colon and a value).
std::uint64_t name_key(std::string_view name, std::size_t readable) {
  const std::size_t n = name.size() < 8 ? name.size() : 8;
  if (readable >= 8) {
    std::uint64_t word;
    std::memcpy(&word, name.data(), sizeof word);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return n == 8 ? word : word & ~(~std::uint64_t{0} >> (8 * n));
  }
  std::uint64_t key = 0;
  for (std::size_t k = 0; k < n; ++k) {
    key |= std::uint64_t{static_cast<unsigned char>(name[k])} << (56 - 8 * k);
  }
  return key;
}

bool Parser::index_value(Index& index) {
  const int c = skip_whitespace();
  switch (c) {
    case kEnd:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      return parse_ident("ull");
    case 't':
      ++i_;
      return parse_ident("rue");
    case 'f':
      ++i_;
      return parse_ident("alse");
    case '-':
      ++i_;
      return check_number(false);
    case '"':
      ++i_;
      return scan_string(true);  // as parse_value reads it: surrogates checked
    case '[':
    case '{': {
      if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
      ++i_;
      const bool ok = c == '[' ? index_array(index) : index_object(index);
      ++depth_left_;
      return ok;
    }
    default:
      if (is_digit(c)) return check_number(true);
      return fail_peek("expected value");
  }
}

// A number's syntax as scan_integer and scan_fraction_and_exponent check it, and whether its
// double is finite, as make_number requires: a double can only overflow with more than 24
// characters or an exponent of three digits or more. Its value is not wanted here, and a
// failure needs no message (read_document tells it), so the digits are only stepped over.
bool Parser::check_number(bool positive) {
  const std::size_t start = positive ? i_ : i_ - 1;
  const auto digits = [this] {
    const std::size_t from = i_;
    while (i_ < n_ && is_digit(p_[i_])) ++i_;
    return i_ - from;
  };
  if (i_ == n_) return false;
  if (p_[i_] == '0') {
    ++i_;
    if (i_ < n_ && is_digit(p_[i_])) return false;
  } else if (digits() == 0) {
    return false;
  }
  if (i_ < n_ && p_[i_] == '.') {
    ++i_;
    if (digits() == 0) return false;
  }
  std::size_t exponent_digits = 0;
  if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
    ++i_;
    if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
    exponent_digits = digits();
    if (exponent_digits == 0) return false;
  }
  const std::size_t length = i_ - start;
  if (length <= 24 && exponent_digits <= 2) return true;
  // An integer longer than that is past u64 too, and so a double, as make_number makes it.
  return !std::isinf(decimal_to_double(std::string_view(p_ + start, length)));
}

bool Parser::index_array(Index& index) {
  bool first = true;
  for (Next next; (next = next_element(']', first)) != Next::End;) {
    if (next == Next::Failed || !index_value(index)) return false;
  }
  ++i_;
  return true;
}

bool Parser::index_object(Index& index) {
  const std::size_t ordinal = index.objects.size();
  index.objects.push_back({});  // filled in once its end is known
  const std::size_t base = pending_.size();
  bool first = true;
  for (Next next; (next = next_element('}', first)) != Next::End;) {
    if (next == Next::Failed) return false;
    if (skip_whitespace() != '"') return fail_peek("key must be a string");
    const std::size_t name = ++i_;
    if (!scan_string(true)) return false;
    Index::Member member{static_cast<std::uint32_t>(name),
                         static_cast<std::uint32_t>(i_ - 1 - name),
                         static_cast<std::uint32_t>(index.objects.size())};
    if (text_.data() == scratch_.data()) {
      member.length |= Index::kEscaped;
      index.decoded.emplace_back(member.name, std::string(text_));
    }
    const std::size_t readable = text_.data() == scratch_.data() ? text_.size() : n_ - name;
    pending_.push_back(Pending{member, name_key(text_, readable), text_.size(), pending_.size()});
    if (!object_colon() || !index_value(index)) return false;
  }
  const auto close = static_cast<std::uint32_t>(i_);
  ++i_;
  const auto first_member = static_cast<std::uint32_t>(index.members.size());
  sort_members(index, base);
  index.objects.set(ordinal,
                    {first_member, static_cast<std::uint32_t>(index.members.size() - first_member),
                     static_cast<std::uint32_t>(index.objects.size()), close});
  pending_.resize(base);
  return true;
}

// Appends the object's members from pending_[base] on to the index, sorted by name and, of
// equal names, the last alone, as Value::object_from keeps them. Names are told apart by their
// first eight bytes where they can be, which most names are.
void Parser::sort_members(Index& index, std::size_t base) {
  if (known_shape(index, base)) return;
  const std::string_view text(p_, n_);
  const auto first = pending_.begin() + static_cast<std::ptrdiff_t>(base);
  const auto order = [&](const Pending& a, const Pending& b) {
    if (a.key != b.key) return a.key < b.key ? -1 : 1;
    if (a.size <= 8 && b.size <= 8) return a.size == b.size ? 0 : (a.size < b.size ? -1 : 1);
    return index.name_of(a.member, text).compare(index.name_of(b.member, text));
  };
  const auto before = [&](const Pending& a, const Pending& b) {
    const int by_name = order(a, b);
    return by_name != 0 ? by_name < 0 : a.member.name < b.member.name;
  };
  const std::ptrdiff_t count = pending_.end() - first;
  if (count > 16) {
    std::sort(first, pending_.end(), before);
  } else if (count > 1) {  // an empty object's `first + 1` would point past the end
    for (auto k = first + 1; k < pending_.end(); ++k) {  // insertion: few members, mostly
      const Pending moving = *k;
      auto j = k;
      for (; j > first && before(moving, *(j - 1)); --j) *j = *(j - 1);
      *j = moving;
    }
  }
  const std::size_t kept_from = pending_.size();
  pending_.reserve(kept_from + (kept_from - base));  // the kept ones go after, in order
  for (std::size_t k = base; k < kept_from; ++k) {
    if (k + 1 < kept_from && order(pending_[k], pending_[k + 1]) == 0) continue;  // superseded
    index.members.push_back(pending_[k].member);
    pending_.push_back(pending_[k]);
  }
  remember_shape(base, kept_from);
}

// Whether the object's names, all short, are those of a shape seen before: then its members are
// appended in that shape's order.
bool Parser::known_shape(Index& index, std::size_t base) {
  const std::size_t count = pending_.size() - base;
  if (count < 2) return false;
  for (const Shape& shape : shapes_) {
    if (shape.keys.size() != count) continue;
    bool same = true;
    for (std::size_t k = 0; k < count && same; ++k) {
      const Pending& member = pending_[base + k];
      same = member.size <= 8 && member.key == shape.keys[k] && member.size == shape.sizes[k];
    }
    if (!same) continue;
    for (const std::uint32_t k : shape.order) index.members.push_back(pending_[base + k].member);
    return true;
  }
  return false;
}

// Notes the order just made, from the sorted members (pending_[base, kept_from)) and those kept
// of them (pending_[kept_from, end)), when every name is short enough for its key to be all of
// it.
void Parser::remember_shape(std::size_t base, std::size_t kept_from) {
  const std::size_t count = kept_from - base;
  bool short_names = count >= 2;
  for (std::size_t k = base; k < kept_from && short_names; ++k) short_names = pending_[k].size <= 8;
  if (short_names) {
    Shape& shape = shapes_[next_shape_];
    next_shape_ = (next_shape_ + 1) % shapes_.size();
    shape.keys.assign(count, 0);
    shape.sizes.assign(count, 0);
    shape.order.clear();
    for (std::size_t k = base; k < kept_from; ++k) {
      const std::size_t place = pending_[k].place - base;
      shape.keys[place] = pending_[k].key;
      shape.sizes[place] = pending_[k].size;
    }
    for (std::size_t k = kept_from; k < pending_.size(); ++k) {
      shape.order.push_back(static_cast<std::uint32_t>(pending_[k].place - base));
    }
  }
  pending_.resize(kept_from);
}

// Checks one well-formed value of any depth and skips it, without building anything.
bool Parser::ignore_value() {
  std::string frames;  // the brackets still open, innermost last
  for (;;) {
    const int c = skip_whitespace();
    if (c == '[' || c == '{') {
      ++i_;
      frames.push_back(static_cast<char>(c));
      const int d = skip_whitespace();
      if (d == kEnd)
        return fail_peek(c == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (d != (c == '[' ? ']' : '}')) {
        if (c == '{' && !ignore_key()) return false;
        continue;  // the first element
      }
      ++i_;
      frames.pop_back();
    } else if (!ignore_scalar(c)) {
      return false;
    }
    if (!ignore_after_value(frames)) return false;
    if (frames.empty()) return true;
  }
}

// A literal, number or string.
bool Parser::ignore_scalar(int c) {
  switch (c) {
    case kEnd:
      return fail_peek("EOF while parsing a value");
    case 'n':
      ++i_;
      return parse_ident("ull");
    case 't':
      ++i_;
      return parse_ident("rue");
    case 'f':
      ++i_;
      return parse_ident("alse");
    case '-':
      ++i_;
      return parse_number(false, nullptr);
    case '"':
      ++i_;
      return scan_string(false);
    default:
      if (!is_digit(c)) return fail_peek("expected value");
      return parse_number(true, nullptr);
  }
}

// A member's key and its colon.
bool Parser::ignore_key() {
  const int c = skip_whitespace();
  if (c == kEnd) return fail_peek("EOF while parsing an object");
  if (c != '"') return fail_peek("key must be a string");
  ++i_;
  return scan_string(false) && object_colon();
}

// After a value: closes the containers it ends, up to a comma (and the next key in an object).
bool Parser::ignore_after_value(std::string& frames) {
  while (!frames.empty()) {
    const bool list = frames.back() == '[';
    const int d = skip_whitespace();
    if (d == ',') {
      ++i_;
      return list || ignore_key();
    }
    if (d == (list ? ']' : '}')) {
      ++i_;
      frames.pop_back();
      continue;
    }
    if (d == kEnd)
      return fail_peek(list ? "EOF while parsing a list" : "EOF while parsing an object");
    return fail_peek(list ? "expected `,` or `]`" : "expected `,` or `}`");
  }
  return true;
}

// "integer `5`", "integer `-5`" or "floating point `1.5`", as an invalid-type text names it.
std::string describe_number(const Value& number) {
  if (number.is_u64()) return "integer `" + std::to_string(number.as_u64()) + "`";
  if (number.is_i64()) return "integer `" + std::to_string(number.as_i64()) + "`";
  std::string digits;
  append_double(number.as_double(), digits);
  return "floating point `" + digits + "`";
}

std::string describe_text(std::string_view text) {
  std::string out = "string \"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(util::hex_digit(c >> 4));
          out.push_back(util::hex_digit(c));
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// The value at the reader's place is not what the record wants: read it whole to describe it.
bool Parser::invalid_type(std::string_view expected) {
  std::string found;
  const int c = peek();
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '"':
      ++i_;
      if (!scan_string(true)) return false;
      found = describe_text(text_);
      break;
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    default: {
      if (c != '-' && !is_digit(c)) return fail_peek("expected value");
      Value number;
      if (c == '-') ++i_;
      if (!parse_number(c != '-', &number)) return false;
      found = describe_number(number);
    }
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return fail_at(std::move(message), i_);
}

bool Parser::read_optional_text(std::optional<std::string>& field) {
  const int c = skip_whitespace();
  if (c == 'n') {
    ++i_;
    if (!parse_ident("ull")) return false;
    field.reset();
    return true;
  }
  if (c == kEnd) return fail_peek("EOF while parsing a value");
  if (c != '"') return invalid_type("a string");
  ++i_;
  if (!scan_string(true)) return false;
  field.emplace(text_);
  return true;
}

bool Parser::record_seq(const RecordShape& shape, std::vector<std::optional<std::string>>& fields) {
  bool first = true;
  for (std::size_t k = 0; k < shape.fields.size(); ++k) {
    const Next next = next_element(']', first);
    if (next == Next::Failed) return false;
    if (next == Next::End) {
      return fail_unplaced("invalid length " + std::to_string(k) + ", expected struct " +
                           std::string(shape.name) + " with " +
                           std::to_string(shape.fields.size()) + " elements");
    }
    if (!read_optional_text(fields[k])) return false;
  }
  return true;
}

bool Parser::record_map(const RecordShape& shape, std::vector<std::optional<std::string>>& fields) {
  std::vector<bool> seen(shape.fields.size(), false);
  bool first = true;
  for (Next next; (next = next_element('}', first)) != Next::End;) {
    if (next == Next::Failed) return false;
    if (skip_whitespace() != '"') return fail_peek("key must be a string");
    ++i_;
    if (!scan_string(true)) return false;
    std::size_t field = shape.fields.size();
    for (std::size_t k = 0; k < shape.fields.size(); ++k) {
      if (text_ == shape.fields[k]) field = k;
    }
    if (field == shape.fields.size()) {
      if (!object_colon() || !ignore_value()) return false;
      continue;
    }
    if (seen[field]) {
      return fail_unplaced("duplicate field `" + std::string(shape.fields[field]) + "`");
    }
    seen[field] = true;
    if (!object_colon() || !read_optional_text(fields[field])) return false;
  }
  return true;
}

bool Parser::end_seq() {
  const int c = skip_whitespace();
  if (c == ']') {
    ++i_;
    return true;
  }
  if (c == ',') {
    ++i_;
    if (skip_whitespace() == ']') return fail_peek("trailing comma");
    return fail_peek("trailing characters");
  }
  if (c == kEnd) return fail_peek("EOF while parsing a list");
  return fail_peek("trailing characters");
}

bool Parser::end_map() {
  const int c = skip_whitespace();
  if (c == '}') {
    ++i_;
    return true;
  }
  if (c == ',') return fail_peek("trailing comma");
  if (c == kEnd) return fail_peek("EOF while parsing an object");
  return fail_peek("trailing characters");
}

bool Parser::read_record(const RecordShape& shape,
                         std::vector<std::optional<std::string>>& fields) {
  fields.assign(shape.fields.size(), std::nullopt);
  const int c = skip_whitespace();
  if (c == kEnd) return fail_peek("EOF while parsing a value");
  if (c != '[' && c != '{') return invalid_type("struct " + std::string(shape.name));
  ++i_;
  const bool body_ok = c == '[' ? record_seq(shape, fields) : record_map(shape, fields);
  // The closing bracket is looked for even after a failed body; the body's failure wins, but an
  // unplaced one takes the place the reader reached by then.
  Failure body_failure = std::move(failure_);
  const bool end_ok = c == '[' ? end_seq() : end_map();
  if (!body_ok) {
    failure_ = std::move(body_failure);
    place_failure();
    return false;
  }
  return end_ok;
}

}  // namespace

util::Result<Value> read_document(std::string_view text) {
  Parser parser(text);
  Value value;
  if (!parser.parse_value(value) || !parser.expect_end()) {
    return util::Error{parser.failure_text()};
  }
  return value;
}

util::Result<Value> read_document(std::string_view text, Arena& arena) {
  Parser parser(text, &arena);
  Value value;
  if (!parser.parse_value(value) || !parser.expect_end()) {
    return util::Error{parser.failure_text()};
  }
  return value;
}

std::optional<Index> index_document(std::string_view text) {
  if (text.size() >= (std::size_t{1} << 31)) return std::nullopt;
  Parser parser(text);
  Index index;
  if (!parser.index_value(index) || !parser.expect_end()) return std::nullopt;
  return index;
}

Value read_value_at(std::string_view text, std::size_t offset) {
  Parser parser(text);
  parser.move_to(offset);
  Value value;
  (void)parser.parse_value(value);  // checked when the text was indexed
  return value;
}

util::Result<std::vector<std::optional<std::string>>> read_record(std::string_view text,
                                                                  const RecordShape& shape) {
  Parser parser(text);
  std::vector<std::optional<std::string>> fields;
  if (!parser.read_record(shape, fields) || !parser.expect_end()) {
    return util::Error{parser.failure_text()};
  }
  return fields;
}

}  // namespace json
