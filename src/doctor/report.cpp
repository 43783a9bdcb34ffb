/*
 * Renders a finished report either as aligned text for people or as a JSON document for programs.
 * Both forms go through the same steps in the same order and take the overall result from
 * first_problem(), so they agree on what is wrong. Neither changes the report.
 */
#include "doctor/report.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/style.hpp"

namespace doctor {

namespace {

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "ok";
    case Verdict::Warning:
      return "warning";
    case Verdict::Problem:
      return "problem";
    case Verdict::Skipped:
      return "skipped";
  }
  return "";
}

cli::Style verdict_style(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return cli::Style::Valid;
    case Verdict::Warning:
      return cli::Style::Header;
    case Verdict::Problem:
      return cli::Style::Error;
    case Verdict::Skipped:
      return cli::Style::Plain;
  }
  return cli::Style::Plain;
}

std::string milliseconds(std::chrono::microseconds took) {
  char text[32];
  // One decimal place is kept: 1234 microseconds become "1.2 ms".
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(took.count()) / 1000.0);
  return text;
}

void add_step(cli::Styled& out, const Step& step) {
  std::string label = "[" + std::string(verdict_word(step.verdict)) + "]";
  // Ten columns hold the longest labels, such as "[problem]" with nine characters, and one space.
  // The detail and advice lines are indented by the same ten.
  label.resize(10, ' ');
  std::string name = step.name;
  // "name resolution" has 15 characters and just leaves a space. A longer step name would be cut
  // off here.
  name.resize(16, ' ');
  out.add(label, verdict_style(step.verdict)).add(name, cli::Style::Literal);
  // Summaries, details and advice can carry text from a server or a file, so they go in through
  // add_input() and not add().
  out.add_input(step.summary);
  if (step.took) out.add(" (" + milliseconds(*step.took) + ")");
  out.add("\n");
  for (const std::string& detail : step.details) out.add("          ").add_input(detail).add("\n");
  if (!step.advice.empty() && step.verdict != Verdict::Ok) {
    out.add("          ").add("what to do: ", cli::Style::Header).add_input(step.advice).add("\n");
  }
}

}  // namespace

// The steps are in the order of a request, so the first problem is the one to solve first. The
// pointer leads into `steps` and is valid only while that vector is unchanged; it is null when no
// step is a problem.
const Step* Report::first_problem() const {
  const auto found = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
    return step.verdict == Verdict::Problem;
  });
  return found == steps.end() ? nullptr : &*found;
}

std::string render_text(const Report& report, bool color, bool terminal) {
  cli::Styled out;
  for (const Step& step : report.steps) add_step(out, step);
  std::string timings;
  for (const Step& step : report.steps) {
    // Steps that were not timed are left out, and without any timing the whole line is omitted.
    if (!step.took) continue;
    timings += (timings.empty() ? "" : ", ") + step.name + " " + milliseconds(*step.took);
  }
  if (!timings.empty()) out.add("timings: " + timings + "\n");
  if (const Step* problem = report.first_problem()) {
    out.add("result: ", cli::Style::Header)
        .add("the first problem is at the step '" + problem->name + "': ")
        .add_input(problem->summary);
    if (!problem->advice.empty()) out.add(". What to do: ").add_input(problem->advice);
    out.add("\n");
  } else {
    out.add("result: ", cli::Style::Header).add("no problem found\n");
  }
  // What a server or a file said reaches a terminal as escapes, never as commands.
  return out.render(color, terminal);
}

// Gives every step the same six keys, with null for a missing advice or time, so that a reader
// need not test whether a key exists.
json::Value render_json(const Report& report) {
  json::Value steps = json::Value::array();
  for (const Step& step : report.steps) {
    json::Value details = json::Value::array();
    for (const std::string& detail : step.details) details.push_back(json::Value(detail));
    json::Value entry = json::Value::object(6);
    entry.set("advice", step.advice.empty() ? json::Value() : json::Value(step.advice));
    entry.set("details", std::move(details));
    entry.set("name", step.name);
    entry.set("summary", step.summary);
    // The time keeps its microseconds as a fraction: 1234 becomes 1.234, where the text form shows
    // 1.2.
    entry.set("took_ms", step.took ? json::Value(static_cast<double>(step.took->count()) / 1000.0)
                                   : json::Value());
    entry.set("verdict", verdict_word(step.verdict));
    steps.push_back(std::move(entry));
  }
  json::Value document = json::Value::object(3);
  const Step* problem = report.first_problem();
  // Stays null when there is no problem, in which case "ok" is true.
  json::Value first = json::Value();
  if (problem != nullptr) {
    first = json::Value::object(3);
    first.set("advice", problem->advice);
    first.set("step", problem->name);
    first.set("summary", problem->summary);
  }
  document.set("first_problem", std::move(first));
  document.set("ok", problem == nullptr);
  document.set("steps", std::move(steps));
  return document;
}

}  // namespace doctor
