// Near-name hints for a mistyped subcommand or value: the Jaro likeness and its threshold.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

enum class CaseRule { Exact, Ignore };

// Jaro similarity of two UTF-8 texts, by characters: 1 for equal texts, 0 when nothing matches.
double jaro(std::string_view a, std::string_view b);

// The candidates whose Jaro similarity to `typed` is above 0.7, least similar first (ties keep
// the candidates' order).
std::vector<std::string> similar_names(std::string_view typed,
                                       std::span<const std::string> candidates,
                                       CaseRule rule = CaseRule::Exact);

}  // namespace cli
