// Files: owned descriptors, whole-file reads and writes, and saving a file as a careful
// editor would (save_file.cpp).
#pragma once

#include <chrono>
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

// Appends everything up to the end of the file to `out`. Fails with the system's error text.
Result<void> read_all(int fd, std::string& out);

// The whole content of the file at `path`. Fails with the system's error text.
Result<std::string> read_file(const std::string& path);

struct SaveOptions {
  // How long a save waits for another save of the same file to finish.
  std::chrono::milliseconds lock_patience{30'000};
};

// Saves `content` as the whole content of the file that open(path, O_WRONLY | O_CREAT |
// O_TRUNC, 0600) would reach, with that call's link and permission rules, and on top of it:
//   - one save at a time: an existing file is locked (flock) from the comparison to the last
//     write, so saves of one file never interleave; a lock held by another process for longer
//     than `options.lock_patience` is an error;
//   - atomically where it can: the new content is written and synced first, with no name at
//     all where the kernel allows (else a short, locked ".tervalin-" name in the same
//     directory), then renamed over the file and the directory synced; the owner, group and
//     mode of an existing file are carried over, and a new file (also at the end of a dangling
//     link) appears complete, mode 0600;
//   - in place (write, truncate, sync, under the lock) where a replacement would change what
//     the plain write keeps: a file the caller may write but not own, a file with other hard
//     links, a directory the caller cannot write to, a device or a pipe;
//   - not at all when the file already holds exactly `content`.
// The file is found by descriptors, so neither /proc nor the length of the resolved path
// matters. Temporary files that killed saves left behind are removed by a later save. Fails
// with the system's error text ("Permission denied (os error 13)"); a temporary file of this
// save never stays behind.
Result<void> save_file(const std::string& path, std::string_view content,
                       const SaveOptions& options = {});

// The whole content of the file at `path`, read under a shared lock, so that it is never half
// of a save_file that writes in place. Fails with the system's error text, or when a save
// holds the lock for longer than `options.lock_patience`.
Result<std::string> read_file_locked(const std::string& path, const SaveOptions& options = {});

// Removes every temporary file that a killed save left in the directory where `path` (through
// its links) is or would be, whatever its age; a save still under way keeps its own.
void sweep_temporaries(const std::string& path);

}  // namespace util
