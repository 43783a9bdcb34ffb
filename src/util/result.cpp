#include "util/result.hpp"

#include <cerrno>
#include <cstring>

namespace util {

std::string os_error_text(int error_number) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be the buffer.
  const char* description = strerror_r(error_number, buffer, sizeof buffer);
  std::string text(description);
  text += " (os error ";
  text += std::to_string(error_number);
  text += ')';
  return text;
}

Error os_error(int error_number) {
  return Error{os_error_text(error_number), error_number};
}

Error os_error() {
  return os_error(errno);
}

}  // namespace util
