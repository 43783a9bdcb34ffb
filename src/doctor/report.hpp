// tervalin-doctor's findings: one step after another, each with a verdict, a line that says
// it, and what to do; as text for a person or as one JSON document for a machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace doctor {

enum class Verdict { Ok, Warning, Problem, Skipped };

struct Step {
  std::string name{};  // "configuration", "base URL", "proxy", "name resolution", ...
  Verdict verdict = Verdict::Ok;
  std::string summary{};               // one line
  std::vector<std::string> details{};  // the facts behind it, a line each
  std::string advice{};                // what to do about it, when it is not ok
  std::optional<std::chrono::microseconds> took{};
};

struct Report {
  std::vector<Step> steps;

  // The first step whose verdict is Problem, or nullptr.
  const Step* first_problem() const;
  bool ok() const { return first_problem() == nullptr; }
};

// The report for a person: a line a step (verdict, name, summary), its details indented, the
// timings, and a last line with the first problem and what to do. Colour when `color`; on a
// `terminal`, control characters of outside text are shown as escapes.
std::string render_text(const Report& report, bool color, bool terminal);

// The same facts as one JSON document: {"first_problem", "ok", "steps": [{"advice", "details",
// "name", "summary", "took_ms", "verdict"}]}.
json::Value render_json(const Report& report);

}  // namespace doctor
