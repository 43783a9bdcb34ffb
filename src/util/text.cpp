#include "util/text.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace util {

namespace {

// Length of the well-formed sequence starting at `i`, or the negated length of the maximal
// ill-formed subpart there (at least one byte), by the Unicode "maximal subpart" rule.
inline std::ptrdiff_t sequence_at(const unsigned char* p, std::size_t i, std::size_t n) {
  const unsigned char lead = p[i];
  std::size_t need;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong forms and F5 upward would pass U+10FFFF, so they fall
  // through to the one-byte error, as does a stray continuation byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The second byte has a narrower range after four leads: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF. ED A0 80 thus fails at A0 and
    // returns -1.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  std::size_t taken = 1;
  for (std::size_t k = 0; k < need; ++k) {
    // Input that ends early counts as one ill-formed part: a final E2 82 returns -2 and becomes a
    // single replacement character.
    if (i + taken >= n) return -static_cast<std::ptrdiff_t>(taken);
    const unsigned char c = p[i + taken];
    if (c < low || c > high) return -static_cast<std::ptrdiff_t>(taken);
    // Only the second byte is restricted by the lead; later ones take the full 80 to BF.
    low = 0x80;
    high = 0xBF;
    ++taken;
  }
  return static_cast<std::ptrdiff_t>(taken);
}

inline bool ascii_word(const unsigned char* p) {
  // memcpy allows a read at any alignment, and testing the top bit of each byte gives the same
  // answer in either byte order.
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return (word & 0x8080808080808080ULL) == 0;
}

inline bool ascii_block(const unsigned char* p) {
  std::uint64_t words[4];
  std::memcpy(words, p, sizeof words);
  return ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) == 0;
}

// Index of the first byte of the first ill-formed sequence, or n.
std::size_t first_invalid(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    // Text is mostly ASCII: 32 bytes at a time while it lasts, then 8.
    while (i + 32 <= n && ascii_block(p + i)) i += 32;
    // The block loop can end exactly at n, where reading p[i] below would pass the end.
    if (i == n) break;
    if (i + 8 <= n && ascii_word(p + i)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const std::ptrdiff_t length = sequence_at(p, i, n);
    if (length < 0) return i;
    i += static_cast<std::size_t>(length);
  }
  return n;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return first_invalid(p, bytes.size()) == bytes.size();
}

void append_utf8_lossy(std::string_view bytes, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t first = first_invalid(p, n);
  // The exact size first, so that a large text is never moved while it is built.
  std::size_t size = n;
  for (std::size_t i = first; i < n; i += first_invalid(p + i, n - i)) {
    const auto length = static_cast<std::size_t>(-sequence_at(p, i, n));
    size = size - length + kReplacement.size();
    i += length;
    if (i == n) break;
  }
  out.reserve(out.size() + size);
  out.append(bytes.substr(0, first));
  for (std::size_t i = first; i < n;) {
    out.append(kReplacement);
    i += static_cast<std::size_t>(-sequence_at(p, i, n));
    const std::size_t valid = i + first_invalid(p + i, n - i);
    out.append(bytes.substr(i, valid - i));
    i = valid;
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  std::string text;
  append_utf8_lossy(bytes, text);
  return text;
}

bool make_utf8_lossy(std::string& text) {
  if (is_valid_utf8(text)) return false;
  std::string out;
  append_utf8_lossy(text, out);
  text = std::move(out);
  return true;
}

std::size_t utf8_floor(std::string_view bytes, std::size_t limit) {
  // This also keeps bytes[cut] in range. For C3 A9 with limit 1, the byte at 1 is a continuation,
  // so the cut moves to 0.
  if (limit >= bytes.size()) return bytes.size();
  std::size_t cut = limit;
  // Step back over continuation bytes to the start of the character the cut falls into.
  while (cut > 0 && (static_cast<unsigned char>(bytes[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

std::size_t utf8_ceil(std::string_view bytes, std::size_t index) {
  while (index < bytes.size() && (static_cast<unsigned char>(bytes[index]) & 0xC0) == 0x80) {
    ++index;
  }
  return std::min(index, bytes.size());
}

Utf8Char utf8_char_at(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (length > text.size()) length = 1;
  // The shift leaves the lead's payload bits: 1F, 0F or 07 for lengths 2, 3 and 4. C3 A9 gives 3,
  // then 3 * 64 + 29 hex = E9. Continuation bytes are not checked here.
  std::uint32_t code_point = length == 1 ? lead : lead & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    code_point = (code_point << 6) | (static_cast<unsigned char>(text[k]) & 0x3Fu);
  }
  return Utf8Char{code_point, length};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // The sizes must be compared first, because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

namespace {

// Whether the byte at `i` starts a control character, and how many bytes it spans.
std::size_t control_at(std::string_view text, std::size_t i, LineFeeds line_feeds) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x20) return c == '\t' || (c == '\n' && line_feeds == LineFeeds::Keep) ? 0 : 1;
  if (c == 0x7F) return 1;
  // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9F) return 2;
  }
  return 0;
}

}  // namespace

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += hex_digit(b >> 4u);
    // hex_digit masks its argument to four bits, so the whole byte yields its low digit.
    out += hex_digit(b);
  }
  return out;
}

PathParts split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  // A slash at index 0 is kept as the directory, so "/c" does not look relative; "a/" gives an
  // empty name.
  return {slash == 0 ? path.substr(0, 1) : path.substr(0, slash), path.substr(slash + 1)};
}

namespace {

std::string_view without_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

std::optional<std::string_view> parent_dir(std::string_view path) {
  path = without_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  return without_trailing_slashes(split_path(path).dir);
}

std::string_view base_name(std::string_view path) {
  path = without_trailing_slashes(path);
  return path == "/" ? std::string_view() : split_path(path).name;
}

std::string terminal_safe(std::string_view text, LineFeeds line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t span = control_at(text, i, line_feeds);
    if (span == 0) {
      out.push_back(text[i++]);
      continue;
    }
    // The last byte is the code point: the byte itself, or the C1 byte after C2.
    const unsigned point = static_cast<unsigned char>(text[i + span - 1]);
    out += "\\u00";
    out.push_back(hex_digit(point >> 4));
    out.push_back(hex_digit(point));
    i += span;
  }
  return out;
}

}  // namespace util
