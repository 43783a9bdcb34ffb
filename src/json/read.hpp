// Reading JSON text: the strict reader with exact messages and positions, and typed records.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/arena.hpp"
#include "json/value.hpp"
#include "util/result.hpp"

namespace json {

// Parses one JSON document with any top-level value. Fails with the reader's message and
// " at line {line} column {column}"; arrays and objects nested 128 deep are
// "recursion limit exceeded". The text must be UTF-8.
util::Result<Value> read_document(std::string_view text);

// The same, with the value's blocks in `arena` and strings without escapes as views into
// `text`: both must outlive the value (Arena::keep can hold the text). For large documents:
// no allocation per value, nothing freed one by one.
util::Result<Value> read_document(std::string_view text, Arena& arena);

// The shape of a record of optional text fields, read from an object or a positional array.
struct RecordShape {
  std::string_view name;                     // e.g. "StoredConfig"
  std::span<const std::string_view> fields;  // in declared order
};

// Reads a record: an object (fields by name, any order; unknown members are checked and
// skipped; a repeated field fails) or an array of exactly the fields in order. Each field is a
// string or null. Fails with the same messages and positions as read_document, plus the
// record-level "invalid type", "invalid length" and "duplicate field" texts.
util::Result<std::vector<std::optional<std::string>>> read_record(std::string_view text,
                                                                  const RecordShape& shape);

}  // namespace json
