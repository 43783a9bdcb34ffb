#include "util/path_walk.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "util/text.hpp"

namespace util {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path
constexpr int kLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr std::string_view kPlantedLink = "the symbolic link '";

// The components of `path` from the last to the first, so that the next one is at the back.
void push_components(std::string_view path, std::vector<std::string>& pending) {
  std::size_t end = path.size();
  while (end > 0) {
    const auto slash = path.rfind('/', end - 1);
    const std::size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    if (begin < end) pending.emplace_back(path.substr(begin, end - begin));
    if (slash == std::string_view::npos) break;
    end = slash;
  }
}

Result<UniqueFd> open_lookup(int at, const char* name, int extra = 0) {
  UniqueFd fd(::openat(at, name, kLookup | extra));
  if (!fd) return os_error();
  return fd;
}

// One walk of a path: the directory it stands in, the text that names it (for messages: "" or
// ending in "/"), and the links it has followed.
class Walk {
 public:
  Result<Entry> run(std::string path);

 private:
  Result<UniqueFd> open_dir(int at, std::string_view dir_part);
  Result<UniqueFd> open_dir_stepwise(int at, std::string_view dir_part);
  Result<std::string> follow(int dir, const std::string& name, const struct stat& link);

  std::string shown_;
  int hops_ = 0;
  bool via_link_ = false;
};

Result<Entry> Walk::run(std::string path) {
  int at = AT_FDCWD;
  UniqueFd dir;
  for (;;) {
    // A name that ends in "/" can only be a directory, as an open with O_CREAT would say.
    if (path.empty() || path.back() == '/') return os_error(path.empty() ? ENOENT : EISDIR);
    const auto parts = split_path(path);
    std::string name(parts.name);
    auto next = open_dir(at, parts.dir);
    if (!next) return std::move(next).error();
    dir = std::move(*next);
    at = dir.get();
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return Entry{std::move(dir), std::move(name), std::nullopt, via_link_};
      return os_error();
    }
    if (!S_ISLNK(st.st_mode)) return Entry{std::move(dir), std::move(name), st, via_link_};
    auto target = follow(at, name, st);
    if (!target) return std::move(target).error();
    path = std::move(*target);  // relative to the link's directory, `at`
  }
}

// Opens `dir_part` (relative to `at`; "" is `at` itself) as a directory for lookups. A way
// without links is opened in one call; one with links (or a kernel without openat2) is walked
// a component at a time, so that each link is looked at before it is followed.
Result<UniqueFd> Walk::open_dir(int at, std::string_view dir_part) {
  const bool absolute = !dir_part.empty() && dir_part.front() == '/';
  const std::string where = dir_part.empty() ? std::string(".") : std::string(dir_part);
  open_how how{};
  how.flags = kLookup;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, at, where.c_str(), &how, sizeof how);
  if (fd < 0) return open_dir_stepwise(at, dir_part);
  if (absolute) shown_.clear();
  if (!dir_part.empty()) {
    shown_ += dir_part;
    if (shown_.back() != '/') shown_ += '/';
  }
  return UniqueFd(static_cast<int>(fd));
}

Result<UniqueFd> Walk::open_dir_stepwise(int at, std::string_view dir_part) {
  const bool absolute = !dir_part.empty() && dir_part.front() == '/';
  auto cur = open_lookup(absolute ? AT_FDCWD : at, absolute ? "/" : ".");
  if (!cur) return cur;
  if (absolute) shown_ = "/";
  std::vector<std::string> pending;
  push_components(dir_part, pending);
  while (!pending.empty()) {
    const std::string part = std::move(pending.back());
    pending.pop_back();
    if (part == ".") continue;
    struct stat st {};
    if (part != ".." && ::fstatat(cur->get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return os_error();
    }
    if (part != ".." && S_ISLNK(st.st_mode)) {
      auto target = follow(cur->get(), part, st);
      if (!target) return std::move(target).error();
      if (target->front() == '/') {
        cur = open_lookup(AT_FDCWD, "/");
        if (!cur) return cur;
        shown_ = "/";
      }
      push_components(*target, pending);
      continue;
    }
    if (part != ".." && !S_ISDIR(st.st_mode)) return os_error(ENOTDIR);
    // O_NOFOLLOW: a directory that became a link since it was looked at is not followed.
    auto next = open_lookup(cur->get(), part.c_str(), O_NOFOLLOW);
    if (!next) return next;
    cur = std::move(next);
    shown_ += part;
    shown_ += '/';
  }
  return cur;
}

// The target of the link `name` in `dir`, once the link has passed the rule for links in
// directories that others can write.
Result<std::string> Walk::follow(int dir, const std::string& name, const struct stat& link) {
  if (link.st_uid != ::geteuid()) {
    struct stat dir_st {};
    if (::fstat(dir, &dir_st) != 0) return os_error();
    if (link.st_uid != dir_st.st_uid && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Error{std::string(kPlantedLink) + to_utf8_lossy(shown_ + name) + "' is owned by " +
                       user_text(link.st_uid) +
                       ", not by you, in a directory that others can write",
                   EPERM};
    }
  }
  if (++hops_ > kMaxLinks) return os_error(ELOOP);
  via_link_ = true;
  std::string target(static_cast<std::size_t>(link.st_size > 0 ? link.st_size : 255) + 1, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
  if (n < 0) return os_error();
  if (static_cast<std::size_t>(n) >= target.size()) return os_error(ENAMETOOLONG);
  if (n == 0) return os_error(ENOENT);
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

Result<Entry> resolve_entry(const std::string& path) {
  return Walk().run(path);
}

bool is_planted_link(const Error& error) {
  return error.code == EPERM && error.message.starts_with(kPlantedLink);
}

std::string user_text(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[4096];
  std::string number = "uid " + std::to_string(uid);
  if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
    return number;
  }
  return "user " + to_utf8_lossy(entry.pw_name) + " (" + number + ")";
}

bool holds(int dir, const char* name, const struct stat& st) {
  struct stat here {};
  return ::fstatat(dir, name, &here, AT_SYMLINK_NOFOLLOW) == 0 && here.st_dev == st.st_dev &&
         here.st_ino == st.st_ino;
}

}  // namespace util
