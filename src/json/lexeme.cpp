#include "json/lexeme.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "util/text.hpp"

namespace json {

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// The double nearest to a JSON number's text (infinite when it is too large for one). Most
// numbers take the exact fast path: at most 19 digits whose value a double holds exactly, and
// a power of ten it holds exactly too, so that one multiplication or division rounds once.
// Others go to strtod, which rounds exactly in every case; neither needs a rounding mode of
// its own (nor libm, which the standard library's from_chars would load).
double decimal_to_double(std::string_view text) {
  std::uint64_t digits = 0;
  int count = 0;     // significant digits taken into `digits`
  int exponent = 0;  // of ten, for `digits`
  bool exact = true;
  std::size_t k = text[0] == '-' ? 1 : 0;
  bool leading = true;  // zeros before the first significant digit
  for (bool fraction = false; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (leading && c == '0') {
      if (fraction) --exponent;
      continue;
    }
    leading = false;
    if (count < 19) {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      ++count;
      if (fraction) --exponent;
    } else {
      exact = exact && c == '0';  // digits past the 19th may only be zeros, as a power of ten
      if (!fraction) ++exponent;
    }
  }
  if (k < text.size()) {  // 'e' or 'E', an optional sign, digits (checked by the scanner)
    ++k;
    const bool negative = text[k] == '-';
    if (text[k] == '+' || text[k] == '-') ++k;
    int value = 0;
    for (; k < text.size(); ++k) value = std::min(value * 10 + (text[k] - '0'), 100000);
    exponent += negative ? -value : value;
  }
  constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
  if (exact && digits <= kExactLimit && exponent >= -22 && exponent <= 22) {
    auto value = static_cast<double>(digits);
    value =
        exponent < 0 ? value / kExactPowersOfTen[-exponent] : value * kExactPowersOfTen[exponent];
    return text[0] == '-' ? -value : value;
  }
  char buffer[64];
  if (text.size() < sizeof buffer) {
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    return std::strtod(buffer, nullptr);
  }
  const std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

namespace {

std::uint32_t hex4(const char* p) {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    value = (value << 4) |
            static_cast<std::uint32_t>(util::hex_value(static_cast<unsigned char>(p[k])));
  }
  return value;
}

}  // namespace

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void append_unescaped(std::string_view raw, std::string& out) {
  for (std::size_t k = 0; k < raw.size();) {
    const std::size_t backslash = raw.find('\\', k);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(k));
      return;
    }
    out.append(raw.substr(k, backslash - k));
    const char letter = raw[backslash + 1];
    k = backslash + 2;
    switch (letter) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        std::uint32_t unit = hex4(raw.data() + k);
        k += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // checked: a trailing surrogate follows
          unit = (((unit - 0xD800) << 10) | (hex4(raw.data() + k + 2) - 0xDC00)) + 0x10000;
          k += 6;
        }
        append_utf8(unit, out);
        break;
      }
      default:  // '"', '\\', '/'
        out.push_back(letter);
    }
  }
}

}  // namespace json
