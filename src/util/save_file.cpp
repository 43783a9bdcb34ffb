#include "util/save_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>

#include "util/fd.hpp"

namespace util {

namespace {

// The file found at the path, open for writing (and for reading when the caller may).
struct Target {
  UniqueFd fd;
  bool readable = false;
};

// A directory entry: the directory, open, and the name in it.
struct Entry {
  UniqueFd dir;
  std::string name;
};

// A temporary file in a directory, removed on destruction unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dir, std::string name, UniqueFd fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TempFile(TempFile&& other) noexcept
      : dir_(other.dir_), name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
    other.name_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  // Writes the content, syncs it and closes the file.
  Result<void> fill(std::string_view content) {
    if (auto written = write_all(fd_.get(), content); !written) return written;
    if (::fsync(fd_.get()) != 0) return os_error();
    return fd_.close();
  }
  // Renames the file over `name` in the same directory and syncs the directory.
  Result<void> rename_over(const std::string& name) {
    if (::renameat(dir_, name_.c_str(), dir_, name.c_str()) != 0) return os_error();
    name_.clear();
    if (::fsync(dir_) != 0) return os_error();
    return {};
  }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY;

int open_path(const std::string& path, int flags, bool& readable) {
  readable = true;
  int fd = ::open(path.c_str(), O_RDWR | flags | kOpenFlags, 0600);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = ::open(path.c_str(), O_WRONLY | flags | kOpenFlags, 0600);
  }
  return fd;
}

// The file a plain write would reach, found by the kernel's own rules (link loops, protected
// links in sticky directories, permissions). An empty Target when nothing is at the path; a
// dangling link gets its target created, as the plain write would.
Result<Target> open_target(const std::string& path) {
  Target target;
  int fd = open_path(path, 0, target.readable);
  if (fd < 0 && errno == ENOENT) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT && path.back() != '/') return target;
    fd = open_path(path, O_CREAT, target.readable);
  }
  if (fd < 0) return os_error();
  target.fd.reset(fd);
  return target;
}

// Opens the directory part of `path` and returns it with the last component.
Result<Entry> entry_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string_view::npos ? std::string(".")
                          : slash == 0                    ? std::string("/")
                                                          : std::string(path.substr(0, slash));
  Entry entry;
  entry.name = std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
  entry.dir.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!entry.dir) return os_error();
  return entry;
}

// Where the open file `fd` lives, as the kernel names it; nullopt when that name no longer
// leads to the same file (or /proc is not there), in which case only writing in place is safe.
std::optional<Entry> locate(int fd, const struct stat& st) {
  char link[64];
  char path[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof path || path[0] != '/') return std::nullopt;
  auto entry = entry_of(std::string_view(path, static_cast<std::size_t>(n)));
  if (!entry) return std::nullopt;
  struct stat here {};
  if (::fstatat(entry->dir.get(), entry->name.c_str(), &here, AT_SYMLINK_NOFOLLOW) != 0 ||
      here.st_dev != st.st_dev || here.st_ino != st.st_ino) {
    return std::nullopt;
  }
  return std::move(*entry);
}

// A new, empty file with a short unpredictable name in `dir`, mode 0600 from the start.
Result<TempFile> create_temp(int dir) {
  constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 8; ++attempt) {
    unsigned char random[10];
    if (::getrandom(random, sizeof random, 0) != sizeof random) return os_error();
    std::string name = ".tervalin-";
    for (const unsigned char r : random) name += kLetters[r % 36];
    const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile(dir, std::move(name), UniqueFd(fd));
    if (errno != EEXIST) return os_error();
  }
  return os_error(EEXIST);
}

bool holds_exactly(int fd, const struct stat& st, std::string_view content) {
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  std::string held(content.size(), '\0');
  std::size_t done = 0;
  while (done < held.size()) {
    const ssize_t n = ::pread(fd, held.data() + done, held.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return held == content;
}

// The plain write: the content over the old one from the start, then the rest cut off.
Result<void> write_in_place(int fd, const struct stat& st, std::string_view content) {
  if (!S_ISREG(st.st_mode)) return write_all(fd, content);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n =
        ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return os_error();
  if (::fsync(fd) != 0) return os_error();
  return {};
}

bool may_not_create(int error) {
  return error == EACCES || error == EPERM;
}

// Replaces the file at `entry` (described by `st`) with a new one holding `content`, with the
// old owner, group and mode. False when a replacement cannot keep them or cannot be made in
// that directory: the caller then writes in place.
Result<bool> replace(Entry& entry, const struct stat& st, std::string_view content) {
  auto temp = create_temp(entry.dir.get());
  if (!temp) {
    if (may_not_create(temp.error().code)) return false;
    return std::move(temp).error();
  }
  struct stat made {};
  if (::fstat(temp->fd(), &made) != 0) return os_error();
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) &&
      ::fchown(temp->fd(), st.st_uid, st.st_gid) != 0) {
    if (errno == EPERM) return false;
    return os_error();
  }
  // After fchown, which clears set-id bits.
  if (::fchmod(temp->fd(), st.st_mode & 07777) != 0) return os_error();
  if (auto filled = temp->fill(content); !filled) return std::move(filled).error();
  if (auto renamed = temp->rename_over(entry.name); !renamed) return std::move(renamed).error();
  return true;
}

enum class InPlace : bool { Never, WhereNeeded };

// Saves over the existing file open at `target`.
Result<void> save_over(const Target& target, std::string_view content, InPlace in_place) {
  struct stat st {};
  if (::fstat(target.fd.get(), &st) != 0) return os_error();
  const bool regular = S_ISREG(st.st_mode);
  if (regular && target.readable && holds_exactly(target.fd.get(), st, content)) return {};
  const uid_t caller = ::geteuid();
  const bool may_own = caller == 0 || caller == st.st_uid;
  if (regular && may_own && st.st_nlink == 1) {
    if (auto entry = locate(target.fd.get(), st)) {
      auto replaced = replace(*entry, st, content);
      if (!replaced) return std::move(replaced).error();
      if (*replaced) return {};
    }
  }
  if (in_place == InPlace::Never) return os_error(EACCES);
  return write_in_place(target.fd.get(), st, content);
}

// Creates the file at `path`, where nothing is yet: written whole under a temporary name,
// then renamed into place, so that it never exists half-written.
Result<void> create(const std::string& path, std::string_view content) {
  auto entry = entry_of(path);
  if (!entry) return std::move(entry).error();
  auto temp = create_temp(entry->dir.get());
  if (!temp) return std::move(temp).error();
  if (auto filled = temp->fill(content); !filled) return filled;
  return temp->rename_over(entry->name);
}

Result<void> save(const std::string& path, std::string_view content, InPlace in_place) {
  if (path.empty()) return os_error(ENOENT);
  auto target = open_target(path);
  if (!target) return std::move(target).error();
  if (!target->fd) return create(path, content);
  return save_over(*target, content, in_place);
}

}  // namespace

Result<void> save_file(const std::string& path, std::string_view content) {
  return save(path, content, InPlace::WhereNeeded);
}

Result<void> replace_file(const std::string& path, std::string_view content) {
  return save(path, content, InPlace::Never);
}

}  // namespace util
