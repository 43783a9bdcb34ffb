// Files: owned descriptors and whole-file reads and writes (saving a file as a careful editor
// would is save_file.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace util {

// An owned file descriptor, closed when it goes out of scope; move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);
  // Closes the descriptor; a failed close (data that could not be written) is an error.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Whether `fd` is a terminal: the question isatty asks, by the same ioctl.
bool is_terminal(int fd);

// Writes every byte, repeating writes that a signal interrupted or that were short. Fails with
// the system's error text ("... (os error N)").
Result<void> write_all(int fd, std::string_view bytes);

// Appends everything up to the end of the file to `out`, at most `limit` bytes: more fails with
// "larger than {limit} bytes" (EFBIG). Fails with the system's error text.
Result<void> read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX);

// The whole content of the file at `path`. Fails with the system's error text.
Result<std::string> read_file(const std::string& path);

// mkdir -p: makes the directory and every missing one above it (mode 0777 less the umask),
// each new entry synced into its parent so that a file saved there survives a power cut.
// Existing directories are fine; the first real failure is the error.
Result<void> create_directories(const std::string& path);

}  // namespace util
