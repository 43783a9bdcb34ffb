// tervalin-doctor's findings: one step after another, each with a verdict, a line that says
// it, what to do, and its facts; as text for a person or as one JSON document for a machine.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/steps.hpp"
#include "json/value.hpp"

namespace doctor {

enum class Verdict { Ok, Warning, Problem, Skipped };

// "ok", "warning", "problem" or "skipped", as both outputs write it.
std::string_view verdict_word(Verdict verdict);

struct Step {
  StepId id = StepId::Configuration;
  std::string name{};  // "configuration", "base URL", "proxy", "name resolution", ... (the table's)
  Verdict verdict = Verdict::Ok;
  std::string summary{};               // one line
  std::vector<std::string> details{};  // the facts behind it, a line each
  std::string advice{};                // what to do about it, when it is not ok
  std::optional<std::chrono::microseconds> took{};
  bool applies = true;  // false for a step that has nothing to do here (TLS for plain HTTP)
  json::Value facts = json::Value::object();  // the same facts, typed (see the man page)
};

// A step of the table, with its name, not yet judged.
Step step_of(StepId id);
// A step that did not run because one it needs found a problem.
Step not_reached(StepId id);

// What a step found wrong, by the most specific cause its facts show: its verdict, the line
// that says it and what to do. `id` names the cause in the step's facts ("cause").
struct Cause {
  std::string_view id;
  Verdict verdict = Verdict::Problem;
  std::string summary;
  std::string advice;
  std::vector<std::string> details{};
};

// The step takes the cause: its verdict, summary and advice, its details added, and its id as
// the fact "cause".
void apply(Step& step, Cause cause);

struct Report {
  std::vector<Step> steps;

  // The first step whose verdict is Problem, or nullptr.
  const Step* first_problem() const;
  bool ok() const { return first_problem() == nullptr; }
};

// The version of the JSON document's shape: 2 since steps carry typed facts (the first shape
// had no "version" member).
constexpr int kJsonVersion = 2;

// Outside text (a certificate's name, a header, a file's bytes) as the doctor prints it: C0
// controls but tab, DEL and C1 (as bytes or in UTF-8) written as "\u00xx", the format
// characters (bidi embeddings, overrides and isolates, zero-width ones, tags) and the line and
// paragraph separators as "\uXXXX" ("\U000XXXXX" above the first plane), other bytes that are
// not UTF-8 as "\xHH". Whatever a server sends can then neither move a cursor, nor fake a
// line, nor turn text around, on a terminal, in a pipe or in a file.
std::string shown(std::string_view text);

// One step for a person: its line (verdict, name, summary, time), its details indented, and
// what to do. Colour when `color`.
std::string render_step(const Step& step, bool color);

// What follows the steps: the timings, and a last line with the first problem and what to do,
// or that none was found (and which steps did not run).
std::string render_end(const Report& report, bool color);

// Every step, then the end.
std::string render_text(const Report& report, bool color);

// The same facts as one JSON document (see the man page), valid UTF-8 whatever the server sent.
json::Value render_json(const Report& report);

// render_json as text, with DEL and C1 characters written as \u escapes as well, so that the
// document is as harmless on a terminal as the text.
std::string json_text(const Report& report);

}  // namespace doctor
