// The peer for a large reply: simdjson (Debian's libsimdjson-dev) parses a document and this
// program writes it as pretty text, two spaces per level, members in document order, into one
// 1 MiB buffer written with few writes: the work `tervalin watch request` does with a large
// reply, minus sorting members. Usage: simdjson_pretty FILE
#include <simdjson.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Collects output in one fixed buffer and hands it to descriptor 1 only when the buffer is full or
// the object is destroyed, so many tiny tokens cost few system calls.
class Out {
 public:
  ~Out() { flush(); }
  void put(char c) {
    if (used_ == sizeof buffer_) flush();
    buffer_[used_++] = c;
  }
  void append(std::string_view s) {
    // Fills the room left, flushes and goes on with the rest, so s may be longer than the whole
    // buffer. With 10 bytes free and 25 to add, 10 are copied, the buffer is flushed, and the
    // other 15 follow.
    for (;;) {
      const std::size_t part = std::min(s.size(), sizeof buffer_ - used_);
      std::memcpy(buffer_ + used_, s.data(), part);
      used_ += part;
      s.remove_prefix(part);
      if (s.empty()) return;
      flush();
    }
  }
  // A write may take only part of the bytes, so p moves on while used_ counts down; used_ is 0 on
  // return and the next byte goes to the start of the buffer.
  void flush() {
    const char* p = buffer_;
    while (used_ > 0) {
      const ssize_t n = ::write(1, p, used_);
      // _Exit skips static destructors; a plain exit would run ~Out and try the failed write
      // again.
      if (n <= 0) std::_Exit(1);
      p += n;
      used_ -= static_cast<std::size_t>(n);
    }
  }

 private:
  char buffer_[1 << 20];
  std::size_t used_ = 0;
};

// Being a static object, it is destroyed after main returns, and that is what writes the last
// partly filled buffer.
Out out;

void indent(int level) {
  out.put('\n');
  for (int k = 0; k < level; ++k) out.append("  ");
}

// Copies stretches that need no escape in one piece; run marks where the pending stretch begins.
// For a"b the quote at index 1 sends out a and then the escape, run becomes 2, and the append
// after the loop sends b.
void quoted(std::string_view s) {
  out.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the cast, UTF-8 bytes of 0x80 and up would be negative where char is signed, and
    // would be taken for control characters.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out.append(code);
      }
    }
  }
  out.append(s.substr(run));
  out.put('"');
}

// For a double, to_chars gives the shortest text that reads back as the same value. 32 bytes hold
// the longest result of the three types used here.
template <class T>
void number(T value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  out.append(std::string_view(text, static_cast<std::size_t>(end - text)));
}

// Writes e where the output stands and recurses for children; level is the depth of e itself, so
// children are indented by level + 1 and the closing bracket by level.
void value(simdjson::dom::element e, int level) {
  using simdjson::dom::element_type;
  switch (e.type()) {
    case element_type::ARRAY: {
      const simdjson::dom::array items = e;
      out.put('[');
      bool first = true;
      for (simdjson::dom::element item : items) {
        if (!first) out.put(',');
        first = false;
        indent(level + 1);
        value(item, level + 1);
      }
      // An empty array skips this line break and prints as [] on one line; objects do likewise.
      if (!first) indent(level);
      out.put(']');
      return;
    }
    case element_type::OBJECT: {
      const simdjson::dom::object members = e;
      out.put('{');
      bool first = true;
      for (auto member : members) {
        if (!first) out.put(',');
        first = false;
        indent(level + 1);
        quoted(member.key);
        out.append(": ");
        value(member.value, level + 1);
      }
      if (!first) indent(level);
      out.put('}');
      return;
    }
    case element_type::INT64:
      number(int64_t(e));
      return;
    case element_type::UINT64:
      number(uint64_t(e));
      return;
    case element_type::DOUBLE:
      number(double(e));
      return;
    case element_type::STRING:
      quoted(std::string_view(e));
      return;
    case element_type::BOOL:
      out.append(bool(e) ? "true" : "false");
      return;
    case element_type::NULL_VALUE:
      out.append("null");
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: simdjson_pretty FILE\n", stderr);
    return 2;
  }
  simdjson::padded_string text;
  // get returns an error code, and any nonzero code means failure.
  if (simdjson::padded_string::load(argv[1]).get(text)) return 1;
  // The parser owns the parsed tree that document refers to, so it has to outlive the walk.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (parser.parse(text).get(document)) return 1;
  value(document, 0);
  out.put('\n');
  return 0;
}
