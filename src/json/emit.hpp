// The pieces of JSON output, shared by the writers of values and of indexed texts: sinks (a
// string, a descriptor in large blocks), strings with their escapes, numbers, line breaks, and
// the writing of a value.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "json/plain.hpp"
#include "json/value.hpp"
#include "util/file.hpp"
#include "util/result.hpp"
#include "util/text.hpp"

namespace json::emit {

// 0 for bytes written as they are, else the letter of their short escape, or 'u'.
inline constexpr auto kEscapes = [] {
  struct Table {
    char code[256];
  } table{};
  for (int c = 0; c < 0x20; ++c) table.code[c] = 'u';
  table.code[0x08] = 'b';
  table.code[0x09] = 't';
  table.code[0x0A] = 'n';
  table.code[0x0C] = 'f';
  table.code[0x0D] = 'r';
  table.code[0x22] = '"';
  table.code[0x5C] = '\\';
  return table;
}();

class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void put(char c) { out_.push_back(c); }
  void append(const char* p, std::size_t n) { out_.append(p, n); }
  void append(std::string_view s) { out_.append(s); }

 private:
  std::string& out_;
};

// Buffers output and writes it to a descriptor; remembers the first error. A short document
// (the usual one) stays in a buffer on the stack and is written at once; a long one moves to a
// buffer of 1 MiB, so that 100 MB of text take a hundred writes.
// Copies n <= 16 bytes with a few moves in place (overlapping ones for the odd sizes), which
// is what most pieces of output are, instead of a call.
[[gnu::always_inline]] inline void copy_short(char* to, const char* from, std::size_t n) {
  if (n >= 8) {
    std::uint64_t head;
    std::uint64_t tail;
    std::memcpy(&head, from, 8);
    std::memcpy(&tail, from + n - 8, 8);
    std::memcpy(to, &head, 8);
    std::memcpy(to + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head;
    std::uint32_t tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(to, &head, 4);
    std::memcpy(to + n - 4, &tail, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

class FdSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  [[gnu::always_inline]] void put(char c) {
    if (used_ == capacity_) make_room();
    buffer_[used_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, std::size_t n) {
    if (n > capacity_ - used_) return append_in_parts(p, n);
    if (n <= 16) {
      copy_short(buffer_ + used_, p, n);
    } else {
      std::memcpy(buffer_ + used_, p, n);
    }
    used_ += n;
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  util::Result<void> finish() {
    flush();
    return std::move(result_);
  }

 private:
  static constexpr std::size_t kLarge = std::size_t{1} << 20;
  [[gnu::noinline]] void append_in_parts(const char* p, std::size_t n) {
    while (n > capacity_ - used_) {
      const std::size_t part = capacity_ - used_;
      std::memcpy(buffer_ + used_, p, part);
      used_ += part;
      p += part;
      n -= part;
      make_room();
    }
    std::memcpy(buffer_ + used_, p, n);
    used_ += n;
  }
  // The stack buffer is full: the document is long, so it moves to the large one; that one is
  // full: it is written out.
  [[gnu::noinline]] void make_room() {
    if (!large_) {
      large_ = std::make_unique<char[]>(kLarge);
      std::memcpy(large_.get(), small_, used_);
      buffer_ = large_.get();
      capacity_ = kLarge;
      return;
    }
    flush();
  }
  void flush() {
    // After a failed write nothing more is written; the first failure is the result.
    if (result_) result_ = util::write_all(fd_, std::string_view(buffer_, used_));
    used_ = 0;
  }
  int fd_;
  util::Result<void> result_;
  char small_[8192];
  std::unique_ptr<char[]> large_;
  char* buffer_ = small_;
  std::size_t capacity_ = sizeof small_;
  std::size_t used_ = 0;
};

template <class Sink>
void put_quoted(std::string_view text, Sink& sink) {
  sink.put('"');
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  for (;;) {
    i = skip_plain_words(p, i, n);
    while (i < n && kEscapes.code[static_cast<unsigned char>(p[i])] == 0) ++i;
    if (i == n) break;
    const char code = kEscapes.code[static_cast<unsigned char>(p[i])];
    sink.append(p + run, i - run);
    if (code == 'u') {
      const auto c = static_cast<unsigned char>(p[i]);
      const char escape[6] = {'\\', 'u', '0', '0', util::hex_digit(c >> 4), util::hex_digit(c)};
      sink.append(escape, sizeof escape);
    } else {
      const char escape[2] = {'\\', code};
      sink.append(escape, sizeof escape);
    }
    run = ++i;
  }
  sink.append(p + run, n - run);
  sink.put('"');
}

// A double's shortest round-trip digits d1..dn and decimal exponent e: d1.d2..dn × 10^e.
struct Decimal {
  bool negative = false;
  char digits[20];
  int count = 0;
  int exponent = 0;
};

inline Decimal shortest_decimal(double d) {
  char sci[32];  // "-d.ddde+XX"
  const auto result = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* end = result.ptr;
  Decimal decimal;
  if (*p == '-') {
    decimal.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') decimal.digits[decimal.count++] = *p;
  }
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, decimal.exponent);
  return decimal;
}

// Fixed notation ("5.0", "123.45", "0.001"); returns the length written.
inline std::size_t write_fixed(const Decimal& x, char* out) {
  std::size_t o = 0;
  const int n = x.count;
  const int e = x.exponent;
  if (e >= n - 1) {
    std::memcpy(out, x.digits, static_cast<std::size_t>(n));
    o = static_cast<std::size_t>(n);
    for (int k = 0; k < e - n + 1; ++k) out[o++] = '0';
    out[o++] = '.';
    out[o++] = '0';
  } else if (e >= 0) {
    for (int k = 0; k < n; ++k) {
      if (k == e + 1) out[o++] = '.';
      out[o++] = x.digits[k];
    }
  } else {
    out[o++] = '0';
    out[o++] = '.';
    for (int k = 0; k < -e - 1; ++k) out[o++] = '0';
    std::memcpy(out + o, x.digits, static_cast<std::size_t>(n));
    o += static_cast<std::size_t>(n);
  }
  return o;
}

// Exponent notation ("1e+16", "1.5e-6"); returns the length written.
inline std::size_t write_exponent(const Decimal& x, char* out, std::size_t room) {
  std::size_t o = 0;
  out[o++] = x.digits[0];
  if (x.count > 1) {
    out[o++] = '.';
    std::memcpy(out + o, x.digits + 1, static_cast<std::size_t>(x.count - 1));
    o += static_cast<std::size_t>(x.count - 1);
  }
  out[o++] = 'e';
  out[o++] = x.exponent < 0 ? '-' : '+';
  const int magnitude = x.exponent < 0 ? -x.exponent : x.exponent;
  return static_cast<std::size_t>(std::to_chars(out + o, out + room, magnitude).ptr - out);
}

template <class Sink>
void put_double(double d, Sink& sink) {
  if (!std::isfinite(d)) {
    sink.append("null", 4);
    return;
  }
  const Decimal x = shortest_decimal(d);
  char out[48];
  std::size_t o = 0;
  if (x.negative) out[o++] = '-';
  o += x.exponent >= -5 && x.exponent <= 15 ? write_fixed(x, out + o)
                                            : write_exponent(x, out + o, sizeof out - o);
  sink.append(out, o);
}

// A line break and the indentation of `level`, in one append while the level is shallow.
template <class Sink>
void put_line_break(Sink& sink, int level) {
  static constexpr char kBreak[] =
      "\n                                                                ";
  constexpr std::size_t kSpaces = sizeof kBreak - 2;
  std::size_t count = static_cast<std::size_t>(level) * 2;
  if (count <= kSpaces) return sink.append(kBreak, count + 1);
  sink.append(kBreak, kSpaces + 1);
  for (count -= kSpaces; count > 0;) {
    const std::size_t chunk = count < kSpaces ? count : kSpaces;
    sink.append(kBreak + 1, chunk);
    count -= chunk;
  }
}

template <class Sink, bool kPretty>
void put_value(const Value& value, Sink& sink, int level);

// Before an element or member: the comma after the previous one and, in the pretty form, the
// line break and indentation.
template <class Sink, bool kPretty>
void put_separator(Sink& sink, bool first, int level) {
  if (!first) sink.put(',');
  if constexpr (kPretty) {
    put_line_break(sink, level + 1);
  }
}

// After the last element or member of a non-empty container: the closing bracket, on a line of
// its own in the pretty form.
template <class Sink, bool kPretty>
void put_close(Sink& sink, char bracket, int level) {
  if constexpr (kPretty) {
    put_line_break(sink, level);
  }
  sink.put(bracket);
}

template <class Sink, bool kPretty>
void put_array(const Value& value, Sink& sink, int level) {
  const auto items = value.items();
  sink.put('[');
  if (items.empty()) {
    sink.put(']');
    return;
  }
  bool first = true;
  for (const Value& item : items) {
    put_separator<Sink, kPretty>(sink, first, level);
    first = false;
    put_value<Sink, kPretty>(item, sink, level + 1);
  }
  put_close<Sink, kPretty>(sink, ']', level);
}

template <class Sink, bool kPretty>
void put_object(const Value& value, Sink& sink, int level) {
  const auto members = value.members();
  sink.put('{');
  if (members.empty()) {
    sink.put('}');
    return;
  }
  bool first = true;
  for (const Member& member : members) {
    put_separator<Sink, kPretty>(sink, first, level);
    first = false;
    put_quoted(member.name.as_string(), sink);
    if constexpr (kPretty) {
      sink.append(": ", 2);
    } else {
      sink.put(':');
    }
    put_value<Sink, kPretty>(member.value, sink, level + 1);
  }
  put_close<Sink, kPretty>(sink, '}', level);
}

template <class Sink, bool kPretty>
void put_value(const Value& value, Sink& sink, int level) {
  switch (value.kind()) {
    case Kind::Null:
      sink.append("null", 4);
      return;
    case Kind::Bool:
      if (value.as_bool()) {
        sink.append("true", 4);
      } else {
        sink.append("false", 5);
      }
      return;
    case Kind::Number: {
      if (value.is_double()) {
        put_double(value.as_double(), sink);
        return;
      }
      char buffer[24];
      const auto result = value.is_u64() ? std::to_chars(buffer, buffer + 24, value.as_u64())
                                         : std::to_chars(buffer, buffer + 24, value.as_i64());
      sink.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
      return;
    }
    case Kind::String:
      put_quoted(value.as_string(), sink);
      return;
    case Kind::Array:
      put_array<Sink, kPretty>(value, sink, level);
      return;
    case Kind::Object:
      put_object<Sink, kPretty>(value, sink, level);
      return;
  }
}

}  // namespace json::emit
