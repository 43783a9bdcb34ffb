/*
 * Scores how alike two names are and picks the candidates close enough to a mistyped word. Texts
 * are first turned into code points, so a multi-byte character counts once, and both public
 * functions then share the same scoring routine.
 */
#include "cli/suggest.hpp"

#include <algorithm>
#include <cstdint>

#include "util/text.hpp"

namespace cli {

namespace {

// Code points of a UTF-8 text; a broken sequence counts as one character per byte.
std::vector<std::uint32_t> code_points(std::string_view text, CaseRule rule) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Char c = util::utf8_char_at(text.substr(i));
    std::uint32_t cp = c.code_point;
    // Folds ASCII letters only. The folded copy serves the comparison; similar_names returns
    // candidates in their own spelling.
    if (rule == CaseRule::Ignore && cp >= 'A' && cp <= 'Z') cp += 'a' - 'A';
    out.push_back(cp);
    i += c.length;
  }
  return out;
}

// The mean of three shares: matched characters in a, in b, and matches in the right order. For
// "stauts" and "status" all 6 match and the swapped u and t are 1 transposition, so (1 + 1 + 5/6)
// / 3 is about 0.944.
double jaro_points(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t longest = std::max(a.size(), b.size());
  // How far apart two equal characters may stand and still match: 2 for a longest length of 6. The
  // test keeps lengths below 2 from wrapping the unsigned subtraction.
  const std::size_t range = longest / 2 > 0 ? longest / 2 - 1 : 0;
  std::vector<bool> a_matched(a.size(), false);
  std::vector<bool> b_matched(b.size(), false);
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > range ? i - range : 0;
    const std::size_t high = std::min(b.size(), i + range + 1);
    for (std::size_t j = low; j < high; ++j) {
      // A character of b is used up by its first match, so repeated letters are not counted twice.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = true;
        b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  // Walks the matched characters of both texts in step. Both sides have the same number of them,
  // so j finds a partner for each matched i before b ends. A swapped pair differs at two places,
  // hence the halving.
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          static_cast<double>(matches - transpositions) / m) /
         3.0;
}

}  // namespace

double jaro(std::string_view a, std::string_view b) {
  return jaro_points(code_points(a, CaseRule::Exact), code_points(b, CaseRule::Exact));
}

std::vector<std::string> similar_names(std::string_view typed,
                                       std::span<const std::string> candidates, CaseRule rule) {
  const auto typed_points = code_points(typed, rule);
  std::vector<std::pair<double, std::string>> scored;
  for (const std::string& candidate : candidates) {
    const double score = jaro_points(typed_points, code_points(candidate, rule));
    // "auth" against "watch" matches 3 characters and scores (3/4 + 3/5 + 1) / 3, about 0.783, so
    // it is kept.
    if (score > 0.7) scored.emplace_back(score, candidate);
  }
  std::stable_sort(scored.begin(), scored.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> names;
  names.reserve(scored.size());
  for (auto& entry : scored) names.push_back(std::move(entry.second));
  return names;
}

}  // namespace cli
