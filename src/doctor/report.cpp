/*
 * Builds the steps of a report and writes the finished report as text or as JSON. A step starts in
 * step_of or not_reached, and apply lays a cause over it. For text, render_step and render_end
 * pass summaries, details and advice through shown; for JSON, render_json first makes all values
 * valid UTF-8 and json_text then escapes what a terminal could act on. Both outputs take their
 * overall result from Report::first_problem.
 */
#include "doctor/report.hpp"

#include <algorithm>
#include <cstdio>

#include "cli/style.hpp"
#include "json/write.hpp"
#include "util/text.hpp"

namespace doctor {

namespace {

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
  std::snprintf(text, sizeof text, "%.1f ms", static_cast<double>(took.count()) / 1000.0);
  return text;
}

void escape(std::string& out, char prefix, unsigned value) {
  out += '\\';
  out += prefix;
  if (prefix == 'u') out += "00";
  out += util::hex_digit(value >> 4);
  out += util::hex_digit(value);
}

// Characters that change how the text around them shows without showing themselves: the
// format characters of Unicode 17.0 (General_Category Cf: the bidi embeddings, overrides and
// isolates, marks of direction, zero-width ones, tags) and the line and paragraph separators.
// A certificate name with U+202E would otherwise read as another host on a terminal that
// renders right-to-left text.
bool is_format_control(std::uint32_t c) {
  static constexpr std::uint32_t kRanges[][2] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F}};
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [c](const auto& range) { return c >= range[0] && c <= range[1]; });
}

// "\uXXXX" for a character of the first plane, as JSON writes it too; "\U000XXXXX" above.
void escape_point(std::string& out, std::uint32_t c) {
  out += c > 0xFFFF ? "\\U" : "\\u";
  for (int shift = c > 0xFFFF ? 28 : 12; shift >= 0; shift -= 4) {
    out += util::hex_digit((c >> shift) & 15);
  }
}

// The number of bytes of a valid UTF-8 character at the start of `text`, or 0.
std::size_t valid_char(std::string_view text) {
  // The decoded length is only a candidate; the bytes it covers are checked again, and 0 tells the
  // caller to treat the first byte alone as invalid.
  const util::Utf8Char c = util::utf8_char_at(text);
  return util::is_valid_utf8(text.substr(0, c.length)) ? c.length : 0;
}

// Every string in `value` as valid UTF-8.
void make_lossy(json::Value& value) {
  if (value.is_string() && !util::is_valid_utf8(value.as_string())) {
    value = json::Value(util::to_utf8_lossy(value.as_string()));
  }
  // Goes down through nested arrays and objects; the values of members are repaired, their names
  // are left as they are.
  for (json::Value& item : value.items()) make_lossy(item);
  for (json::Member& member : value.members()) make_lossy(member.value);
}

json::Value text_or_null(const std::string& text) {
  return text.empty() ? json::Value() : json::Value(util::to_utf8_lossy(text));
}

}  // namespace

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

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = valid_char(text);
    if (length == 0) {
      // Just one byte is consumed, so a valid character right after a broken one is still found.
      // The cast matters where char is signed: without it, 0x85 would turn into a huge unsigned
      // value.
      escape(out, 'x', static_cast<unsigned char>(text.front()));
      text.remove_prefix(1);
      continue;
    }
    const std::uint32_t point = util::utf8_char_at(text).code_point;
    // A newline or carriage return is below 0x20 and gets escaped, so outside text stays within
    // its line; tab is the one control let through.
    if ((point < 0x20 && point != '\t') || (point >= 0x7F && point <= 0x9F)) {
      escape(out, 'u', point);
    } else if (is_format_control(point)) {
      escape_point(out, point);
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

// The verdict keeps its default, Ok, so a step to which no cause is applied counts as passed.
Step step_of(StepId id) {
  return Step{.id = id, .name = std::string(step_info(id).name)};
}

Step not_reached(StepId id) {
  Step step = step_of(id);
  // applies stays true, which is why render_end lists such a step under "not run".
  step.verdict = Verdict::Skipped;
  step.summary = "not reached";
  return step;
}

// Details already in the step are kept and the cause's follow them, but the old summary is lost: a
// caller that still needs it must save it beforehand.
void apply(Step& step, Cause cause) {
  step.verdict = cause.verdict;
  step.summary = std::move(cause.summary);
  step.advice = std::move(cause.advice);
  for (std::string& detail : cause.details) step.details.push_back(std::move(detail));
  step.facts.set("cause", cause.id);
}

const Step* Report::first_problem() const {
  const auto found = std::find_if(steps.begin(), steps.end(), [](const Step& step) {
    return step.verdict == Verdict::Problem;
  });
  return found == steps.end() ? nullptr : &*found;
}

std::string render_step(const Step& step, bool color) {
  cli::Styled out;
  std::string label = "[" + std::string(verdict_word(step.verdict)) + "]";
  // The longest labels, such as "[warning]", have 9 characters, so 10 leaves a space after them;
  // the details are indented by the same 10 and line up with the name.
  label.resize(10, ' ');
  std::string name = step.name;
  // resize also cuts: "name resolution" with its 15 characters just fits with a space, and a name
  // of more than 16 would lose its end.
  name.resize(16, ' ');
  out.add(label, verdict_style(step.verdict)).add(name, cli::Style::Literal);
  out.add(shown(step.summary));
  if (step.took) out.add(" (" + milliseconds(*step.took) + ")");
  out.add("\n");
  for (const std::string& detail : step.details) out.add("          " + shown(detail) + "\n");
  if (!step.advice.empty() && step.verdict != Verdict::Ok) {
    out.add("          ").add("what to do: ", cli::Style::Header).add(shown(step.advice) + "\n");
  }
  return out.render(color);
}

std::string render_end(const Report& report, bool color) {
  cli::Styled out;
  std::string timings;
  std::string not_run;
  for (const Step& step : report.steps) {
    if (step.took)
      timings += (timings.empty() ? "" : ", ") + step.name + " " + milliseconds(*step.took);
    // A step that does not apply, such as TLS for plain HTTP, is skipped without being listed as
    // not run.
    if (step.verdict == Verdict::Skipped && step.applies) {
      not_run += (not_run.empty() ? "" : ", ") + step.name;
    }
  }
  if (!timings.empty()) out.add("timings: " + timings + "\n");
  out.add("result: ", cli::Style::Header);
  // Warnings do not count here: a report with warnings and no problem ends in one of the "no
  // problem found" lines.
  if (const Step* problem = report.first_problem()) {
    out.add("the first problem is at the step '" + problem->name + "': " + shown(problem->summary));
    if (!problem->advice.empty()) out.add(". What to do: " + shown(problem->advice));
    out.add("\n");
  } else if (!not_run.empty()) {
    out.add("no problem found in the steps that ran; not run: " + not_run + "\n");
  } else {
    out.add("no problem found\n");
  }
  return out.render(color);
}

std::string render_text(const Report& report, bool color) {
  std::string out;
  for (const Step& step : report.steps) out += render_step(step, color);
  return out + render_end(report, color);
}

json::Value render_json(const Report& report) {
  json::Value steps = json::Value::array(report.steps.size());
  for (const Step& step : report.steps) {
    json::Value details = json::Value::array(step.details.size());
    for (const std::string& detail : step.details) details.push_back(json::Value(detail));
    json::Value entry = json::Value::object(8);
    entry.set("advice", text_or_null(step.advice));
    entry.set("details", std::move(details));
    entry.set("facts", step.facts);
    entry.set("name", step.name);
    entry.set("summary", step.summary);
    entry.set("took_ms", step.took ? json::Value(static_cast<double>(step.took->count()) / 1000.0)
                                   : json::Value());
    entry.set("verdict", verdict_word(step.verdict));
    steps.push_back(std::move(entry));
  }
  json::Value document = json::Value::object(4);
  const Step* problem = report.first_problem();
  json::Value first = json::Value();
  if (problem != nullptr) {
    first = json::Value::object(3);
    first.set("advice", text_or_null(problem->advice));
    first.set("step", problem->name);
    first.set("summary", problem->summary);
  }
  document.set("first_problem", std::move(first));
  document.set("ok", problem == nullptr);
  document.set("steps", std::move(steps));
  document.set("version", kJsonVersion);
  // Runs last, over the whole document, because summaries, details and facts are put in above as
  // they came. json_text decodes the result character by character and relies on this.
  make_lossy(document);
  return document;
}

std::string json_text(const Report& report) {
  const std::string text = json::to_text(render_json(report), json::Style::Pretty);
  std::string out;
  out.reserve(text.size() + 1);
  std::string_view rest = text;
  while (!rest.empty()) {
    // The document is valid UTF-8 (render_json makes it so).
    const util::Utf8Char c = util::utf8_char_at(rest);
    const std::uint32_t point = c.code_point;
    // These characters can occur in JSON text only inside strings, so putting an escape in their
    // place leaves the parsed value the same.
    if (point == 0x7F || (point >= 0x80 && point <= 0x9F)) {
      escape(out, 'u', point);
    } else if (is_format_control(point) && point > 0xFFFF) {
      // JSON has no escape above the first plane but a pair of surrogates.
      const std::uint32_t v = point - 0x10000;
      // U+E0001 as an example: v is 0xD0001, v >> 10 is 0x340 and the low ten bits are 1, which
      // gives the pair 0xDB40 and 0xDC01.
      for (const std::uint32_t unit : {0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)}) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += util::hex_digit((unit >> shift) & 15);
      }
    } else if (is_format_control(point)) {
      escape_point(out, point);
    } else {
      out.append(rest.substr(0, c.length));
    }
    rest.remove_prefix(std::max<std::size_t>(c.length, 1));
  }
  return out + "\n";
}

}  // namespace doctor
