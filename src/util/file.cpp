#include "util/file.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/text.hpp"

namespace util {

void UniqueFd::reset(int fd) {
  // A close error is dropped here; close() reports it.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> UniqueFd::close() {
  // Emptied first, so the destructor cannot close the same number again, even after a failure.
  const int fd = std::exchange(fd_, -1);
  // Linux releases the descriptor even when close fails, so it is never retried.
  if (fd >= 0 && ::close(fd) != 0) return os_error();
  return {};
}

bool is_terminal(int fd) {
  termios settings{};
  return ::ioctl(fd, TCGETS, &settings) == 0;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> read_all(int fd, std::string& out, std::size_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    out.reserve(out.size() + std::min(static_cast<std::size_t>(st.st_size), limit));
  }
  char buffer[1 << 14];
  std::size_t taken = 0;
  for (;;) {
    // One byte more than the limit tells a file of exactly `limit` bytes from a longer one.
    const std::size_t room = limit - taken < sizeof buffer ? limit - taken + 1 : sizeof buffer;
    const ssize_t n = ::read(fd, buffer, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    if (n == 0) return {};
    if (static_cast<std::size_t>(n) > limit - taken) {
      return Error{"larger than " + std::to_string(limit) + " bytes", EFBIG};
    }
    taken += static_cast<std::size_t>(n);
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Makes one directory (an existing one is fine) and syncs its new entry into the parent.
Result<void> make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int error = errno;
    if (error != ENOENT && is_directory(path)) return {};
    return os_error(error);
  }
  const auto parent = parent_dir(path);
  const std::string dir = parent && !parent->empty() ? std::string(*parent) : std::string(".");
  const UniqueFd fd(::openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd && ::fsync(fd.get()) != 0) return os_error();
  return {};
}

}  // namespace

Result<void> create_directories(const std::string& path) {
  if (path.empty()) return {};
  auto made = make_dir(path);
  if (made || made.error().code != ENOENT) return made;
  const auto parent = parent_dir(path);
  if (!parent) return made;
  if (auto above = create_directories(std::string(*parent)); !above) return above;
  return make_dir(path);
}

Result<std::string> read_file(const std::string& path) {
  const UniqueFd fd(::openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return os_error();
  std::string text;
  if (auto read = read_all(fd.get(), text); !read) return std::move(read).error();
  return text;
}

}  // namespace util
