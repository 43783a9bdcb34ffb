// Saving a file as a careful editor would (see save_file.hpp and docs/ARCHITECTURE.md).
//
// The file, in order:
//   finding and opening the target: opens that wait for a lease, never for a FIFO; only a
//     regular file; a file planted by another user refused (the path's links are looked at
//     by util/path_walk)
//   locking: flock with a patience
//   temporary files: names of the file's own, class Content (unnamed, or named and locked from
//     its first moment, placed at the last), the sweep of killed saves' temporaries
//   saving: in place (padded), replacing (owner, group, mode kept), over an existing file under
//     its lock (save_over), a new file (create), and save_file's loop
//   reading under a shared lock, the sweep alone, and removing (auth clear)
#include "util/save_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "util/file.hpp"
#include "util/path_walk.hpp"
#include "util/text.hpp"

namespace util {

namespace {

using std::chrono::milliseconds;

constexpr int kOpenFlags = O_CLOEXEC | O_NOCTTY;
// A temporary of the file NAME is ".NAME.tmp-" and this many random letters or digits.
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandom = 10;
constexpr char kTempLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
// A name longer than this keeps its first bytes and a hash of the whole in its temporaries.
constexpr std::size_t kTempNameKept = 200;

// The file found at the path, open for writing (and for reading when the caller may).
struct Target {
  UniqueFd fd;
  bool readable = false;
};

// How long the kernel gives a lease holder to give its lease up before it breaks the lease
// itself (/proc/sys/fs/lease-break-time), and a second more.
milliseconds lease_patience() {
  long seconds = 45;
  if (const UniqueFd fd(::openat(AT_FDCWD, "/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
      fd) {
    char text[32] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text);
    if (n > 0) std::from_chars(text, text + n, seconds);
  }
  return milliseconds{(std::max(seconds, 0L) + 1) * 1000};
}

// Waits `pause` (whole milliseconds), through poll, which the transport calls anyway.
void pause_for(milliseconds pause) {
  ::poll(nullptr, 0, static_cast<int>(pause.count()));
}

// openat(AT_FDCWD, path, Flags) for flags with O_NONBLOCK, waiting for a lease as a blocking
// open would: where another process holds a lease on the file (Samba, an NFS server), such an
// open fails at once with EWOULDBLOCK while the kernel asks the holder to give it up, so it is
// tried again until the holder has, at most as long as the kernel itself would wait. Then it
// fails with ETIMEDOUT.
template <int Flags>  // a constant, so that the fortified openat needs no check at run time
int open_leased(const char* path) {
  static_assert((Flags & O_NONBLOCK) != 0 && (Flags & O_CREAT) == 0);
  int fd = ::openat(AT_FDCWD, path, Flags);
  if (fd >= 0 || errno != EWOULDBLOCK) return fd;
  const auto deadline = std::chrono::steady_clock::now() + lease_patience();
  milliseconds pause{1};
  for (;;) {
    pause_for(pause);
    fd = ::openat(AT_FDCWD, path, Flags);
    if (fd >= 0 || errno != EWOULDBLOCK) return fd;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return -1;
    }
    pause = std::min(pause * 2, milliseconds{50});
  }
}

Error open_error() {
  if (errno == ETIMEDOUT) {
    return Error{"another process holds a lease on it and has not given it up in " +
                     std::to_string(lease_patience().count() / 1000) + " seconds",
                 ETIMEDOUT};
  }
  return os_error();
}

int open_path(const std::string& path, bool& readable) {
  readable = true;
  int fd = open_leased<O_RDWR | O_NONBLOCK | kOpenFlags>(path.c_str());
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open_leased<O_WRONLY | O_NONBLOCK | kOpenFlags>(path.c_str());
  }
  return fd;
}

Error not_a_regular_file() {
  return Error{"not a regular file", EINVAL};
}

// The file a plain write would reach, found by the kernel's own rules (link loops, protected
// links in sticky directories, permissions); an empty Target when there is none yet. Only a
// regular file is opened: the type is looked at first, and the open does not wait (a pipe
// opened for writing would wait for a reader), so no pipe or device ever takes the content.
Result<Target> open_target(const std::string& path) {
  Target target;
  struct stat st {};
  if (::fstatat(AT_FDCWD, path.c_str(), &st, 0) != 0) {
    if (errno == ENOENT) return target;
    return os_error();
  }
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  const int fd = open_path(path, target.readable);
  if (fd < 0) {
    if (errno == ENOENT) return target;
    return open_error();
  }
  target.fd.reset(fd);
  // The same check on what was opened, in case something else took the name in between.
  if (::fstat(fd, &st) != 0) return os_error();
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  return target;
}

// Refuses a file that another user may have put at the path for this save to fill: one owned
// by neither the caller nor the directory's owner, in a directory that others than its owner
// can write. That is the kernel's protected_regular rule for O_CREAT opens, applied whatever
// the sysctl says, and for root too; root saving a user's file in that user's directory is
// not such a case.
Result<void> refuse_planted(int dir, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return {};
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0) return os_error();
  if (st.st_uid == dir_st.st_uid || (dir_st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  return Error{
      "owned by " + user_text(st.st_uid) + ", not by you, in a directory that others can write",
      EPERM};
}

// --- Locking -----------------------------------------------------------------------------------

std::string duration_text(milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " seconds";
  return std::to_string(duration.count()) + " ms";
}

// A lock on the open file (LOCK_EX or LOCK_SH), waiting for another holder at most `patience`:
// saves of one file never interleave, and a read never sees half of a save.
Result<void> lock(int fd, int kind, milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  milliseconds pause{1};
  for (;;) {
    if (::flock(fd, kind | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return os_error();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return Error{"another process has held it locked for " + duration_text(patience),
                   EWOULDBLOCK};
    }
    pause_for(std::min(pause, std::chrono::ceil<milliseconds>(deadline - now)));
    pause = std::min(pause * 2, milliseconds{50});
  }
}

// --- Temporary files ---------------------------------------------------------------------------

// What the temporaries of the file `name` start with: ".NAME.tmp-". A name too long for that
// keeps its first bytes and the hash of the whole (FNV-1a), so every file has its own.
std::string temporary_prefix(std::string_view name) {
  std::string prefix = ".";
  if (name.size() + 1 + kTempInfix.size() + kTempRandom <= NAME_MAX) {
    prefix += name;
  } else {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    prefix += name.substr(0, kTempNameKept);
    prefix += '.';
    for (int shift = 60; shift >= 0; shift -= 4) prefix += "0123456789abcdef"[(hash >> shift) & 15];
  }
  prefix += kTempInfix;
  return prefix;
}

bool is_temporary_of(std::string_view candidate, std::string_view prefix) {
  return candidate.size() == prefix.size() + kTempRandom &&
         candidate.substr(0, prefix.size()) == prefix &&
         candidate.find_first_not_of(kTempLetters, prefix.size()) == std::string_view::npos;
}

Result<std::string> temporary_name(std::string_view prefix) {
  unsigned char random[kTempRandom];
  if (::syscall(SYS_getrandom, random, sizeof random, 0) != static_cast<long>(sizeof random)) {
    return os_error();
  }
  std::string name(prefix);
  for (const unsigned char r : random) name += kTempLetters[r % 36];
  return name;
}

// Links the unnamed file `fd` into `dir` as `name`: by descriptor where the caller may
// (CAP_DAC_READ_SEARCH), else through /proc. Fails with EEXIST when the name is taken.
Result<void> name_unnamed(int fd, int dir, const std::string& name) {
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  if (errno != ENOENT && errno != EPERM) return os_error();
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return os_error();
}

// The new content of a file, written and synced before it gets the file's name. Where the
// kernel allows, it has no name at all until that moment (O_TMPFILE), so a save that is killed
// leaves nothing behind. Otherwise it has an unpredictable temporary name of the file's own
// (`temporary_prefix`), locked from its first moment so that a later save can tell a live one
// from one a crash left behind (see `sweep`); it is removed on every failure.
class Content {
 public:
  // A new, empty file for the directory, mode 0600 from the start, to become `name` there.
  static Result<Content> create(int dir, std::string_view name) {
    Content content(dir, temporary_prefix(name));
    content.fd_.reset(::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (content.fd_) {
      // Locked before it has a name, so no one can ever see it named and unlocked.
      if (::flock(content.fd_.get(), LOCK_EX) != 0) return os_error();
      return content;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return os_error();
    if (auto named = content.create_named(); !named) return std::move(named).error();
    return content;
  }
  Content(Content&& other) noexcept
      : dir_(other.dir_),
        prefix_(std::move(other.prefix_)),
        fd_(std::move(other.fd_)),
        name_(std::exchange(other.name_, {})) {}
  Content& operator=(Content&&) = delete;
  Content(const Content&) = delete;
  Content& operator=(const Content&) = delete;
  ~Content() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }

  // Writes the bytes and syncs them.
  Result<void> fill(std::string_view bytes) {
    if (auto written = write_all(fd_.get(), bytes); !written) return written;
    if (::fsync(fd_.get()) != 0) return os_error();
    bytes_ = bytes;
    return {};
  }

  // Gives the content the name `name`, replacing the file there when `replace`, and syncs the
  // directory `sync_dir`. Without `replace` it fails with EEXIST when something is there.
  Result<void> place(const std::string& name, bool replace, int sync_dir) {
    if (name_.empty()) {
      if (!replace) {
        if (auto linked = link_to(name); !linked) return linked;
        return sync(sync_dir);
      }
      if (auto named = give_temporary_name(); !named) return named;
    }
    if (auto moved = move_to(name, replace); !moved) return moved;
    name_.clear();
    return sync(sync_dir);
  }

 private:
  Content(int dir, std::string prefix) : dir_(dir), prefix_(std::move(prefix)) {}

  Result<void> create_named() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto name = temporary_name(prefix_);
      if (!name) return std::move(name).error();
      UniqueFd fd(::openat(dir_, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      if (!fd && errno == EEXIST) continue;
      if (!fd) return os_error();
      struct stat st {};
      if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
        const Error failed = os_error();
        ::unlinkat(dir_, name->c_str(), 0);
        return failed;
      }
      // In the moment before the lock, a sweep may have taken it for a crashed save's: then
      // the name is gone (or someone else's), and another one is tried.
      if (!holds(dir_, name->c_str(), st)) continue;
      fd_ = std::move(fd);
      name_ = std::move(*name);
      return {};
    }
    return os_error(EEXIST);
  }

  // Links the unnamed file as `name`; where it cannot be named (no /proc and no privilege),
  // the bytes go into a named file instead.
  Result<void> link_to(const std::string& name) {
    auto linked = name_unnamed(fd_.get(), dir_, name);
    if (linked || linked.error().code == EEXIST || linked.error().code == EACCES) return linked;
    if (auto redone = redo_named(); !redone) return redone;
    if (auto moved = move_to(name, false); !moved) return moved;
    name_.clear();
    return {};
  }

  Result<void> give_temporary_name() {
    for (int attempt = 0; attempt < 8; ++attempt) {
      auto name = temporary_name(prefix_);
      if (!name) return std::move(name).error();
      auto linked = name_unnamed(fd_.get(), dir_, *name);
      if (linked) {
        name_ = std::move(*name);
        return {};
      }
      if (linked.error().code == EEXIST) continue;
      if (linked.error().code == EACCES) return linked;
      return redo_named();
    }
    return os_error(EEXIST);
  }

  // The bytes again, in a named file with the same owner, group and mode.
  Result<void> redo_named() {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return os_error();
    const UniqueFd unnamed = std::move(fd_);
    if (auto named = create_named(); !named) return named;
    if (::fchown(fd_.get(), st.st_uid, st.st_gid) != 0) return os_error();
    if (::fchmod(fd_.get(), st.st_mode & 07777) != 0) return os_error();
    if (auto written = write_all(fd_.get(), bytes_); !written) return written;
    if (::fsync(fd_.get()) != 0) return os_error();
    return {};
  }

  Result<void> move_to(const std::string& name, bool replace) {
    const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (::renameat2(dir_, name_.c_str(), dir_, name.c_str(), flags) == 0) return {};
    if (replace || errno != EINVAL) return os_error();
    // A file system without RENAME_NOREPLACE: a link cannot replace anything either.
    if (::linkat(dir_, name_.c_str(), dir_, name.c_str(), 0) != 0) return os_error();
    ::unlinkat(dir_, name_.c_str(), 0);
    return {};
  }

  static Result<void> sync(int dir) {
    if (::fsync(dir) != 0) return os_error();
    return {};
  }

  int dir_;
  std::string prefix_;  // of its temporary names
  UniqueFd fd_;
  std::string name_;  // its name while it has one of its own
  std::string_view bytes_;
};

// Calls `visit` with the name of each entry of the open directory `listing`, read with
// getdents64 (what readdir does, without the C library's stream around it).
template <class Visit>
void each_entry(int listing, Visit visit) {
  alignas(8) char buffer[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, listing, buffer, sizeof buffer);
    if (n <= 0) return;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), name.
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      visit(buffer + at + 19);
      at += length;
    }
  }
}

// Removes the temporaries of the file `name` in `dir` that killed saves left behind: named as
// its temporaries, regular, with no other link, owned by the caller or by the directory's
// owner (root's saves give them the file's owner), and unlocked, so that no save is still
// using them. `locked`, when given, is the file itself, which the caller holds locked: then a
// temporary that is another link of it (a save killed between naming the file and removing
// the temporary's name, where the file system has no RENAME_NOREPLACE) is a leftover too,
// since a live save keeps its temporary locked, and only that name goes. Nothing at all in a
// directory that a symbolic link led to, unless the caller owns it: another user's directory
// is not ours to clean.
void sweep(int dir, std::string_view name, bool via_link, const struct stat* locked) {
  struct stat dir_st {};
  if (::fstat(dir, &dir_st) != 0) return;
  const uid_t caller = ::geteuid();
  if (via_link && dir_st.st_uid != caller) return;
  const UniqueFd listing(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  const std::string prefix = temporary_prefix(name);
  each_entry(listing.get(), [&](const char* entry) {
    if (!is_temporary_of(entry, prefix)) return;
    const UniqueFd fd(::openat(dir, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | kOpenFlags));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const bool of_locked =
        locked != nullptr && st.st_dev == locked->st_dev && st.st_ino == locked->st_ino;
    if (!of_locked) {
      if (st.st_nlink != 1 || (st.st_uid != caller && st.st_uid != dir_st.st_uid)) return;
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    }
    if (holds(dir, entry, st)) ::unlinkat(dir, entry, 0);
  });
}

// --- Saving ------------------------------------------------------------------------------------

// pread and pwrite through syscall where the offset fits one register (every 64-bit ABI), as the
// other calls above: every function the program imports costs each start a symbol lookup.
ssize_t read_at(int fd, char* bytes, std::size_t n, std::size_t offset) {
#if defined(__LP64__)
  return ::syscall(SYS_pread64, fd, bytes, n, offset);
#else
  return ::pread(fd, bytes, n, static_cast<off_t>(offset));
#endif
}

ssize_t write_at(int fd, const char* bytes, std::size_t n, std::size_t offset) {
#if defined(__LP64__)
  return ::syscall(SYS_pwrite64, fd, bytes, n, offset);
#else
  return ::pwrite(fd, bytes, n, static_cast<off_t>(offset));
#endif
}

bool holds_exactly(int fd, const struct stat& st, std::string_view content) {
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  std::string held(content.size(), '\0');
  std::size_t done = 0;
  while (done < held.size()) {
    const ssize_t n = read_at(fd, held.data() + done, held.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return held == content;
}

// The plain write: the content over the old one from the start, then the rest cut off. A
// shorter content is padded with spaces to the old length in the same write, so that the file
// holds the new text and white space even if the truncation never comes (a killed process):
// never the new text with the old one's tail.
Result<void> write_in_place(int fd, const struct stat& st, std::string_view content) {
  const std::size_t size = content.size();
  std::string padded;
  if (static_cast<std::size_t>(st.st_size) > size) {
    padded.reserve(static_cast<std::size_t>(st.st_size));
    padded.append(content).append(static_cast<std::size_t>(st.st_size) - size, ' ');
    content = padded;
  }
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = write_at(fd, content.data() + done, content.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_error();
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return os_error();
  if (::fsync(fd) != 0) return os_error();
  return {};
}

bool may_not_create(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// A directory opened for reading, which fsync needs; nullopt when the caller may not.
std::optional<UniqueFd> open_for_sync(const Entry& entry) {
  UniqueFd dir(::openat(entry.dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  return dir;
}

// Replaces the file at `entry` (described by `st`) with a new one holding `content`, with the
// old owner, group and mode; `dir` is the entry's directory, open for reading. False when a
// replacement cannot keep them or cannot be made in that directory: the caller then writes in
// place.
Result<bool> replace(const Entry& entry, int dir, const struct stat& st, std::string_view content) {
  auto temp = Content::create(dir, entry.name);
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
  auto placed = temp->place(entry.name, true, dir);
  if (!placed) {
    // EBUSY: the file is a mount point (a file bind-mounted onto its path, as a container's
    // single-file volume is), which nothing can be renamed over.
    if (may_not_create(placed.error().code) || placed.error().code == EBUSY) return false;
    return std::move(placed).error();
  }
  return true;
}

// What became of one attempt at a save over an existing file.
enum class Outcome { Saved, Moved };

// Saves over the existing regular file open at `target`, holding its lock. Outcome::Moved when
// the file was replaced by another process while this one waited for the lock. Under the lock
// no live save of this file can own a temporary, so every temporary of the file still there
// is a killed save's and goes at once.
Result<Outcome> save_over(const std::string& path, const Target& target, std::string_view content,
                          const SaveOptions& options) {
  if (auto locked = lock(target.fd.get(), LOCK_EX, options.lock_patience); !locked) {
    return std::move(locked).error();
  }
  struct stat st {};
  if (::fstat(target.fd.get(), &st) != 0) return os_error();
  auto entry = resolve_entry(path);
  if (!entry) return std::move(entry).error();
  // The path must still lead to the file locked: a save that replaced it while this one waited
  // means starting again. But a file that no directory holds any more, which the path still
  // reaches (through /proc/self/fd), can never be saved: starting again would never end.
  if (!entry->found || entry->found->st_dev != st.st_dev || entry->found->st_ino != st.st_ino) {
    struct stat reached {};
    if (st.st_nlink == 0 && ::fstatat(AT_FDCWD, path.c_str(), &reached, 0) == 0 &&
        reached.st_dev == st.st_dev && reached.st_ino == st.st_ino) {
      return os_error(ENOENT);
    }
    return Outcome::Moved;
  }
  if (auto planted = refuse_planted(entry->dir.get(), st); !planted) {
    return std::move(planted).error();
  }
  const auto dir = open_for_sync(*entry);
  if (dir) {
    sweep(dir->get(), entry->name, entry->via_link, &st);
    if (::fstat(target.fd.get(), &st) != 0) return os_error();  // links the sweep took away
  }
  if (target.readable && holds_exactly(target.fd.get(), st, content)) return Outcome::Saved;
  const uid_t caller = ::geteuid();
  const bool may_own = caller == 0 || caller == st.st_uid;
  if (dir && may_own && st.st_nlink == 1) {
    auto replaced = replace(*entry, dir->get(), st, content);
    if (!replaced) return std::move(replaced).error();
    if (*replaced) return Outcome::Saved;
  }
  if (auto written = write_in_place(target.fd.get(), st, content); !written) {
    return std::move(written).error();
  }
  return Outcome::Saved;
}

// Creates the file where the path leads and nothing is yet (through a dangling link, at its
// target), complete before it has its name. Outcome::Moved when a file appeared meanwhile.
Result<Outcome> create(const std::string& path, std::string_view content) {
  auto found = resolve_entry(path);
  if (!found) return std::move(found).error();
  const Entry& entry = *found;
  auto dir = open_for_sync(entry);
  if (!dir) return os_error();
  auto temp = Content::create(dir->get(), entry.name);
  if (!temp) return std::move(temp).error();
  struct stat made {};
  if (::fstat(temp->fd(), &made) != 0) return os_error();
  if (auto filled = temp->fill(content); !filled) return std::move(filled).error();
  auto placed = temp->place(entry.name, false, dir->get());
  if (!placed) {
    if (placed.error().code == EEXIST) return Outcome::Moved;
    return std::move(placed).error();
  }
  // The kernel must agree that the path leads there. Once the file is in place, another
  // process may remove it (auth clear) or save over it: that comes after this save, which
  // happened. Only a path that the kernel will not follow to it (a link it refuses) makes the
  // save fail as a write would, and what was made goes again, if it is still what the name
  // holds.
  bool readable = false;
  const UniqueFd check(open_path(path, readable));
  if (!check && errno != ENOENT) {
    const Error refused = open_error();
    if (holds(entry, made)) ::unlinkat(dir->get(), entry.name.c_str(), 0);
    return refused;
  }
  sweep(dir->get(), entry.name, entry.via_link, nullptr);
  return Outcome::Saved;
}

}  // namespace

Result<void> save_file(const std::string& path, std::string_view content,
                       const SaveOptions& options) {
  if (path.empty()) return os_error(ENOENT);
  const Error late{"another process has held it locked for " + duration_text(options.lock_patience),
                   EWOULDBLOCK};
  // Each time another save replaced the file while this one waited, this one starts again: it
  // gets its turn once those ahead of it are done, within the same patience in all.
  const auto deadline = std::chrono::steady_clock::now() + options.lock_patience;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return late;
    auto target = open_target(path);
    if (!target) return std::move(target).error();
    auto outcome =
        target->fd ? save_over(path, *target, content, SaveOptions{left}) : create(path, content);
    if (!outcome) {
      if (outcome.error().code == EWOULDBLOCK) return late;
      return std::move(outcome).error();
    }
    if (*outcome == Outcome::Saved) return {};
  }
}

Result<std::string> read_file_locked(const std::string& path, std::size_t limit,
                                     const SaveOptions& options) {
  // The open does not wait: a FIFO that no one writes to would hold it for ever. What it opened
  // is then read as it is: a pipe with a writer (a process substitution) until its end.
  const UniqueFd fd(open_leased<O_RDONLY | O_NONBLOCK | kOpenFlags>(path.c_str()));
  if (!fd) return open_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error();
  if (S_ISREG(st.st_mode)) {
    if (auto locked = lock(fd.get(), LOCK_SH, options.lock_patience); !locked) {
      return std::move(locked).error();
    }
  } else if (int blocking = 0; ::ioctl(fd.get(), FIONBIO, &blocking) != 0) {
    return os_error();
  }
  std::string text;
  if (auto read = read_all(fd.get(), text, limit); !read) return std::move(read).error();
  return text;
}

void sweep_temporaries(const std::string& path) {
  if (auto entry = resolve_entry(path)) {
    if (auto dir = open_for_sync(*entry)) sweep(dir->get(), entry->name, entry->via_link, nullptr);
  }
}

Result<void> remove_saved_file(const std::string& path, const SaveOptions& options) {
  // The file the path leads to, locked as a save locks it, so that no save of it is under way
  // while its temporaries are looked at.
  const UniqueFd fd(open_leased<O_RDONLY | O_NONBLOCK | kOpenFlags>(path.c_str()));
  struct stat st {};
  const bool locked = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (locked) {
    if (auto held = lock(fd.get(), LOCK_EX, options.lock_patience); !held) {
      return std::move(held).error();
    }
  }
  if (auto entry = resolve_entry(path)) {
    const bool same = locked && entry->found && entry->found->st_dev == st.st_dev &&
                      entry->found->st_ino == st.st_ino;
    if (auto dir = open_for_sync(*entry)) {
      sweep(dir->get(), entry->name, entry->via_link, same ? &st : nullptr);
    }
  }
  if (::unlinkat(AT_FDCWD, path.c_str(), 0) != 0) return os_error();
  return {};
}

}  // namespace util
