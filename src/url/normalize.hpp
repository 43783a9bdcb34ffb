// Unicode Normalization Form C (UAX #15), over code points.
#pragma once

#include <string>
#include <string_view>

namespace url::unicode {

// The canonical decomposition of `text`, put in canonical order, then canonically composed:
// NFC.
std::u32string nfc(std::u32string_view text);

// Whether `text` is in NFC.
bool is_nfc(std::u32string_view text);

}  // namespace url::unicode
