#pragma once

#include <functional>
#include <string>

namespace test_support {

// Runs `body` in a child process without root's power to ignore file permissions (as the
// user "nobody" when the tests run as root) and returns the text it produced.
std::string run_unprivileged(const std::function<std::string()>& body);

}  // namespace test_support
