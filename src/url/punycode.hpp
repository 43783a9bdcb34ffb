// Punycode (RFC 3492): the ASCII form of a label's code points, and back.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace url::punycode {

// The Punycode of `label` (without "xn--"); nullopt when it would overflow.
std::optional<std::string> encode(std::u32string_view label);

// The code points that `ascii` (without "xn--") encodes; nullopt for anything that is no
// Punycode (a character outside its alphabet, a digit past the end, an overflow).
std::optional<std::u32string> decode(std::string_view ascii);

}  // namespace url::punycode
