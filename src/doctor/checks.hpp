// The doctor's examination: every step that a request of tervalin takes, done with tervalin's
// own code and watched through the transport's observer, and what each step found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "doctor/inputs.hpp"
#include "doctor/report.hpp"

namespace doctor {

// Who watches the examination as it goes (a terminal).
class Progress {
 public:
  Progress() = default;
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  virtual ~Progress() = default;
  // A step has ended: it is final, and the report will hold it as it is.
  virtual void step(const Step& step) = 0;
  // What the request waits for now, with the most it can take; "" when the wait is over.
  virtual void waiting(std::string_view what) = 0;
};

// Examines configuration, base URL, proxies, name resolution, connection, TLS and one GET of
// the account endpoint: with the stored key when there is a usable one, else with none (never
// a POST: nothing is created at the service), with the environment, limits and roots tervalin
// would use (`inputs`); the doctor adds its observer. The key, a proxy's password and the base
// URL's password appear nowhere in the report.
Report examine(const Inputs& inputs, Progress* progress = nullptr);

}  // namespace doctor
