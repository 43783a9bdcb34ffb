// The doctor's steps as one table: their order, what each needs of the steps before it, its
// line in the man page and the facts it records. examine, the skip logic, the man page and the
// --json document all read it.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace doctor {

enum class StepId : std::uint8_t {
  Configuration,
  BaseUrl,
  Proxy,
  Resolution,
  Connection,
  Tls,
  Http,
};

constexpr unsigned bit(StepId id) {
  return 1U << static_cast<unsigned>(id);
}

struct StepInfo {
  StepId id;
  std::string_view name;   // as the report names it
  unsigned needs;          // the steps that must have found no problem first (bit per StepId)
  std::string_view man;    // what the man page says it looks at
  std::string_view facts;  // its members of "facts" in the --json document
};

// In the order the steps run.
std::span<const StepInfo> step_table();
const StepInfo& step_info(StepId id);

}  // namespace doctor
