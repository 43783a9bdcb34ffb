// Writing an indexed text as its Value would be written: scalars and arrays from the text in its
// order, each object's members in the index's order, numbers and strings in the writer's forms.
#include "json/index.hpp"

#include <algorithm>

#include "json/emit.hpp"
#include "json/lexeme.hpp"

namespace json {

namespace {

using emit::put_close;
using emit::put_double;
using emit::put_quoted;
using emit::put_separator;
using emit::put_value;

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\n' || text[at] == '\t' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// Whether a number's text, with no fraction or exponent, is one that a Value holds as an
// integer (and so writes back as these very digits): at most u64 when positive, at least
// -2^63 when negative, and not "-0" (a double).
bool integer_as_written(std::string_view text) {
  const bool negative = text[0] == '-';
  const std::string_view digits = negative ? text.substr(1) : text;
  const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
  if (negative && digits == "0") return false;
  if (digits.size() != limit.size()) return digits.size() < limit.size();
  return digits <= limit;
}

template <class Sink, bool kPretty>
class Writer {
 public:
  Writer(std::string_view text, const Index& index, const Overrides& overrides, Sink& sink)
      : text_(text), index_(index), overrides_(overrides), sink_(sink) {}

  void document() {
    const std::size_t at = skip_space(text_, 0);
    std::uint32_t ordinal = 0;
    if (text_[at] == '{') {
      object(0, 0, true);
    } else {
      value(at, ordinal, 0);
    }
  }

 private:
  // Writes the value at or after `at` and returns the offset after it. `ordinal` is the
  // ordinal of the next object from `at` on, and afterwards of the next after the value.
  std::size_t value(std::size_t at, std::uint32_t& ordinal, int level) {
    at = skip_space(text_, at);
    switch (text_[at]) {
      case 'n':
        sink_.append("null", 4);
        return at + 4;
      case 't':
        sink_.append("true", 4);
        return at + 4;
      case 'f':
        sink_.append("false", 5);
        return at + 5;
      case '"':
        return string(at);
      case '[':
        return array(at, ordinal, level);
      case '{': {
        const std::uint32_t mine = ordinal;
        ordinal = index_.objects.get(mine).end_ordinal;
        return object(mine, level, false);
      }
      default:
        return number(at);
    }
  }

  // A string that has no escape is written as it stands; one that has is decoded and written
  // with the writer's escapes.
  std::size_t string(std::size_t at) {
    const char* p = text_.data();
    std::size_t i = at + 1;
    bool escaped = false;
    for (;;) {
      i = skip_plain_words(p, i, text_.size());
      while (p[i] != '"' && p[i] != '\\') ++i;
      if (p[i] == '"') break;
      escaped = true;
      i += 2;  // the backslash and the letter; a \u escape's digits are plain
    }
    if (!escaped) {
      sink_.append(p + at, i + 1 - at);
    } else {
      scratch_.clear();
      append_unescaped(text_.substr(at + 1, i - at - 1), scratch_);
      put_quoted(scratch_, sink_);
    }
    return i + 1;
  }

  std::size_t number(std::size_t at) {
    std::size_t end = at;
    bool integer = true;
    for (; end < text_.size(); ++end) {
      const char c = text_[end];
      if (c == '.' || c == 'e' || c == 'E') {
        integer = false;
      } else if ((c < '0' || c > '9') && c != '-' && c != '+') {
        break;
      }
    }
    const std::string_view number = text_.substr(at, end - at);
    if (integer && integer_as_written(number)) {
      sink_.append(number);
    } else {
      put_double(decimal_to_double(number), sink_);
    }
    return end;
  }

  std::size_t array(std::size_t at, std::uint32_t& ordinal, int level) {
    sink_.put('[');
    at = skip_space(text_, at + 1);
    if (text_[at] == ']') {
      sink_.put(']');
      return at + 1;
    }
    for (bool first = true;; first = false) {
      put_separator<Sink, kPretty>(sink_, first, level);
      at = skip_space(text_, value(at, ordinal, level + 1));
      if (text_[at] == ']') break;
      ++at;  // the comma
    }
    put_close<Sink, kPretty>(sink_, ']', level);
    return at + 1;
  }

  std::size_t object(std::uint32_t ordinal, int level, bool root) {
    const Index::Object object = index_.objects.get(ordinal);
    sink_.put('{');
    if (object.count == 0) {
      sink_.put('}');
      return object.close + 1;
    }
    for (std::uint32_t k = 0; k < object.count; ++k) {
      const Index::Member member = index_.members.get(object.first + k);
      put_separator<Sink, kPretty>(sink_, k == 0, level);
      const std::string_view name = index_.name_of(member, text_);
      if ((member.length & Index::kEscaped) != 0) {
        put_quoted(name, sink_);
      } else {
        sink_.append(text_.data() + member.name - 1, name.size() + 2);
      }
      if constexpr (kPretty) {
        sink_.append(": ", 2);
      } else {
        sink_.put(':');
      }
      if (const Value* replaced = root ? override_of(name) : nullptr) {
        put_value<Sink, kPretty>(*replaced, sink_, level + 1);
        continue;
      }
      const std::size_t colon =
          skip_space(text_, member.name + (member.length & ~Index::kEscaped) + 1);
      std::uint32_t inner = member.objects_before;
      value(colon + 1, inner, level + 1);
    }
    put_close<Sink, kPretty>(sink_, '}', level);
    return object.close + 1;
  }

  const Value* override_of(std::string_view name) const {
    for (const Override& entry : overrides_) {
      if (entry.name == name) return &entry.value;
    }
    return nullptr;
  }

  std::string_view text_;
  const Index& index_;
  const Overrides& overrides_;
  Sink& sink_;
  std::string scratch_;
};

template <class Sink>
void write_with(std::string_view text, const Index& index, const Overrides& overrides, Style style,
                Sink& sink) {
  if (style == Style::Pretty) {
    Writer<Sink, true>(text, index, overrides, sink).document();
  } else {
    Writer<Sink, false>(text, index, overrides, sink).document();
  }
}

}  // namespace

std::string_view Index::decoded_name(std::uint32_t name) const {
  const auto found = std::lower_bound(decoded.begin(), decoded.end(), name,
                                      [](const std::pair<std::uint32_t, std::string>& entry,
                                         std::uint32_t offset) { return entry.first < offset; });
  return found->second;
}

void write_indexed(std::string_view text, const Index& index, const Overrides& overrides,
                   Style style, std::string& out) {
  emit::StringSink sink(out);
  write_with(text, index, overrides, style, sink);
}

util::Result<void> write_indexed_to_fd(std::string_view text, const Index& index,
                                       const Overrides& overrides, Style style, int fd,
                                       std::string_view trailer) {
  emit::FdSink sink(fd);
  write_with(text, index, overrides, style, sink);
  sink.append(trailer);
  return sink.finish();
}

std::optional<std::size_t> root_member_value(std::string_view text, const Index& index,
                                             std::string_view name) {
  if (text[skip_space(text, 0)] != '{') return std::nullopt;
  const Index::Object root = index.objects.get(0);
  std::uint32_t low = 0;
  std::uint32_t high = root.count;
  while (low < high) {  // the members are sorted by name, each name once
    const std::uint32_t middle = low + (high - low) / 2;
    const Index::Member member = index.members.get(root.first + middle);
    const int order = index.name_of(member, text).compare(name);
    if (order == 0) {
      return skip_space(text, member.name + (member.length & ~Index::kEscaped) + 1) + 1;
    }
    if (order < 0) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return std::nullopt;
}

}  // namespace json
