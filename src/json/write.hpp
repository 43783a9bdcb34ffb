// Writing JSON text: the pretty and compact forms, to a string or a descriptor.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"
#include "util/result.hpp"

namespace json {

enum class Style {
  Pretty,   // two-space indentation, one member or element per line
  Compact,  // no white space at all
};

// Appends the JSON text of `value` to `out`. Writing cannot fail: a double that is not finite
// is written as null.
void write(const Value& value, Style style, std::string& out);

// The JSON text of `value`.
std::string to_text(const Value& value, Style style);

// Writes the JSON text of `value` and then `trailer` to a file descriptor, a buffer at a time.
// Fails with the system's error text of the first failed write.
util::Result<void> write_to_fd(const Value& value, Style style, int fd, std::string_view trailer);

// Appends a string as a quoted JSON string: `"` and `\` escaped, \b \t \n \f \r for those
// bytes, \u00xx (lowercase) for the other bytes below 0x20, everything else raw.
void append_quoted(std::string_view text, std::string& out);

// Appends a double in the number text of JSON output: shortest round-trip digits, fixed
// notation for decimal exponents -5 to 15 ("5.0", "0.001"), otherwise "1e+16", "1.5e-6".
void append_double(double d, std::string& out);

}  // namespace json
