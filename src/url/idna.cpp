#include "url/idna.hpp"

#include <algorithm>
#include <vector>

#include "url/normalize.hpp"
#include "url/punycode.hpp"
#include "url/unicode.hpp"
#include "util/text.hpp"

namespace url {

namespace {

using unicode::Bidi;
using unicode::IdnaStatus;

constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr unsigned kVirama = 9;  // the canonical combining class of a virama

bool is_ascii(std::u32string_view text) {
  return std::all_of(text.begin(), text.end(), [](char32_t c) { return c < 0x80; });
}

bool starts_with_xn(std::u32string_view label) {
  return label.size() >= 4 && label[0] == 'x' && label[1] == 'n' && label[2] == '-' &&
         label[3] == '-';
}

std::u32string utf32_of(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const auto c = util::utf8_char_at(utf8);
    out.push_back(static_cast<char32_t>(c.code_point));
    utf8.remove_prefix(c.length);
  }
  return out;
}

// UTS #46 §4 step 1, Nontransitional: ignored code points go, mapped ones are replaced,
// deviations stay. A disallowed one stays too, and is an error.
std::u32string map(std::u32string_view domain, bool& error) {
  std::u32string out;
  out.reserve(domain.size());
  for (const char32_t c : domain) {
    const unicode::IdnaMapping mapping = unicode::idna_mapping(c);
    switch (mapping.status) {
      case IdnaStatus::Ignored:
        break;
      case IdnaStatus::Mapped:
        out.append(mapping.to);
        break;
      case IdnaStatus::Disallowed:
        error = true;
        out.push_back(c);
        break;
      case IdnaStatus::Valid:
      case IdnaStatus::Deviation:
        out.push_back(c);
        break;
    }
  }
  return out;
}

std::vector<std::u32string> split_labels(const std::u32string& domain) {
  std::vector<std::u32string> labels(1);
  for (const char32_t c : domain) {
    if (c == '.') {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  return labels;
}

// RFC 5892 Appendix A.1 and A.2: a zero-width joiner follows a virama; a zero-width non-joiner
// follows a virama, or stands between a letter that joins to the right and one that joins to
// the left, transparent ones aside.
bool context_j(std::u32string_view label, std::size_t at) {
  if (at > 0 && unicode::combining_class(label[at - 1]) == kVirama) return true;
  if (label[at] == kZwj) return false;
  using unicode::Joining;
  std::size_t before = at;
  while (before > 0 && unicode::joining_type(label[before - 1]) == Joining::T) --before;
  if (before == 0) return false;
  const Joining left = unicode::joining_type(label[before - 1]);
  if (left != Joining::L && left != Joining::D) return false;
  std::size_t after = at + 1;
  while (after < label.size() && unicode::joining_type(label[after]) == Joining::T) ++after;
  if (after == label.size()) return false;
  const Joining right = unicode::joining_type(label[after]);
  return right == Joining::R || right == Joining::D;
}

// UTS #46 §4.1, Nontransitional, with CheckHyphens false, UseSTD3ASCIIRules false and
// CheckJoiners true (the bidi rule is checked for the whole domain name).
bool valid_label(std::u32string_view label) {
  if (label.empty()) return true;
  if (!unicode::is_nfc(label)) return false;
  if (starts_with_xn(label)) return false;
  if (unicode::is_mark(label.front())) return false;
  for (std::size_t k = 0; k < label.size(); ++k) {
    const char32_t c = label[k];
    if (c == '.') return false;
    const IdnaStatus status = unicode::idna_mapping(c).status;
    if (status != IdnaStatus::Valid && status != IdnaStatus::Deviation) return false;
    if ((c == kZwnj || c == kZwj) && !context_j(label, k)) return false;
  }
  return true;
}

// RFC 5893 §2, the six conditions, for one label of a bidi domain name.
bool bidi_label(std::u32string_view label) {
  if (label.empty()) return true;
  const Bidi first = unicode::bidi_class(label.front());
  if (first != Bidi::L && first != Bidi::R && first != Bidi::AL) return false;
  const bool rtl = first != Bidi::L;
  bool en = false;
  bool an = false;
  for (const char32_t c : label) {
    const Bidi b = unicode::bidi_class(c);
    en = en || b == Bidi::EN;
    an = an || b == Bidi::AN;
    const bool allowed =
        rtl ? (b == Bidi::R || b == Bidi::AL || b == Bidi::AN || b == Bidi::EN || b == Bidi::ES ||
               b == Bidi::CS || b == Bidi::ET || b == Bidi::ON || b == Bidi::BN || b == Bidi::NSM)
            : (b == Bidi::L || b == Bidi::EN || b == Bidi::ES || b == Bidi::CS || b == Bidi::ET ||
               b == Bidi::ON || b == Bidi::BN || b == Bidi::NSM);
    if (!allowed) return false;
  }
  std::size_t end = label.size();
  while (end > 0 && unicode::bidi_class(label[end - 1]) == Bidi::NSM) --end;
  if (end == 0) return false;
  const Bidi last = unicode::bidi_class(label[end - 1]);
  if (rtl) {
    if (last != Bidi::R && last != Bidi::AL && last != Bidi::EN && last != Bidi::AN) return false;
    return !(en && an);
  }
  return last == Bidi::L || last == Bidi::EN;
}

// A bidi domain name holds a right-to-left character or an Arabic digit somewhere (RFC 5893
// §1.4).
bool is_bidi_domain(const std::vector<std::u32string>& labels) {
  return std::any_of(labels.begin(), labels.end(), [](const std::u32string& label) {
    return std::any_of(label.begin(), label.end(), [](char32_t c) {
      const Bidi b = unicode::bidi_class(c);
      return b == Bidi::R || b == Bidi::AL || b == Bidi::AN;
    });
  });
}

// UTS #46 §4 steps 3-4 for one label: an "xn--" label is decoded and must decode to non-ASCII
// Unicode; every label must be valid.
bool convert_label(std::u32string& label) {
  if (!starts_with_xn(label)) return valid_label(label);
  if (!is_ascii(label)) return false;
  std::string ascii;
  for (std::size_t k = 4; k < label.size(); ++k) ascii.push_back(static_cast<char>(label[k]));
  auto decoded = punycode::decode(ascii);
  if (!decoded || decoded->empty() || is_ascii(*decoded)) return false;
  label = std::move(*decoded);
  return valid_label(label);
}

// UTS #46 ToASCII step 2: each label that is not ASCII as "xn--" and its Punycode.
std::optional<std::string> to_ascii(const std::vector<std::u32string>& labels) {
  std::string out;
  for (std::size_t k = 0; k < labels.size(); ++k) {
    if (k > 0) out.push_back('.');
    const std::u32string& label = labels[k];
    if (is_ascii(label)) {
      for (const char32_t c : label) out.push_back(static_cast<char>(c));
      continue;
    }
    auto encoded = punycode::encode(label);
    if (!encoded) return std::nullopt;
    out += "xn--" + *encoded;
  }
  return out;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string lowered(domain);
    for (char& c : lowered) c = util::ascii_lower(c);
    if (lowered.empty()) return std::nullopt;
    return lowered;
  }
  bool error = false;
  std::vector<std::u32string> labels = split_labels(unicode::nfc(map(utf32_of(domain), error)));
  for (std::u32string& label : labels) error = !convert_label(label) || error;
  if (!error && is_bidi_domain(labels)) {
    error = !std::all_of(labels.begin(), labels.end(),
                         [](const std::u32string& label) { return bidi_label(label); });
  }
  if (error) return std::nullopt;
  auto result = to_ascii(labels);
  if (!result || result->empty()) return std::nullopt;
  return result;
}

}  // namespace url
