// libFuzzer target: the reply reader on any bytes (read as lossy UTF-8, as replies are); every
// accepted document, written as compact text and read again, gives the same value and text.
// The arena reader agrees with it on every input, value or message, and what it read survives
// a change and a copy past the arena's end; so does the index of large replies, which writes
// what it accepts as the value is written.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json/arena.hpp"
#include "json/index.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  util::make_utf8_lossy(text);
  const auto value = json::read_document(text);
  json::Value copied;
  {
    json::Arena arena;
    auto in_arena = json::read_document(text, arena);
    if (in_arena.has_value() != value.has_value()) std::abort();
    if (!value) {
      if (in_arena.error().message != value.error().message) std::abort();
    } else {
      if (!(*in_arena == *value)) std::abort();
      if (in_arena->is_object()) in_arena->set("added by the fuzzer", "a long text of its own");
      if (in_arena->is_array()) in_arena->push_back("a long text of its own, too");
      copied = *in_arena;
    }
  }
  // The index (large replies) accepts what the reader accepts, writes it as its value in both
  // styles, and finds each member of the root as the value finds it.
  const auto index = json::index_document(text);
  if (index.has_value() != value.has_value()) std::abort();
  if (index) {
    for (const json::Style style : {json::Style::Pretty, json::Style::Compact}) {
      std::string written;
      json::write_indexed(text, *index, {}, style, written);
      if (written != json::to_text(*value, style)) std::abort();
    }
    for (const json::Member& member : value->members()) {
      const auto at = json::root_member_value(text, *index, member.name.as_string());
      if (!at || !(json::read_value_at(text, *at) == member.value)) std::abort();
    }
  }
  if (!value) {
    if (value.error().message.find(" at line ") == std::string::npos) std::abort();
    return 0;
  }
  if (copied.is_object() &&
      copied.find("added by the fuzzer")->as_string() != "a long text of its own") {
    std::abort();
  }
  const std::string compact = json::to_text(*value, json::Style::Compact);
  const auto again = json::read_document(compact);
  if (!again || !(*again == *value)) std::abort();
  if (json::to_text(*again, json::Style::Compact) != compact) std::abort();
  const auto pretty = json::read_document(json::to_text(*value, json::Style::Pretty));
  if (!pretty || !(*pretty == *value)) std::abort();
  return 0;
}
