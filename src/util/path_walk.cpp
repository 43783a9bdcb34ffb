#include "util/path_walk.hpp"

#include <fcntl.h>
#include <linux/limits.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "util/text.hpp"

namespace util {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows in one path
constexpr int kLookup = O_PATH | O_DIRECTORY | O_CLOEXEC;
constexpr std::string_view kPlantedLink = "the symbolic link '";

// A directory opened for lookups; with `no_follow`, not through a link. The flags are
// constants, so the fortified openat needs no check at run time.
Result<UniqueFd> open_lookup(int at, const char* name, bool no_follow = false) {
  UniqueFd fd(no_follow ? ::openat(at, name, kLookup | O_NOFOLLOW) : ::openat(at, name, kLookup));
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

  // The text that names the directory the walk stands in ("" or ending in "/"), and the part
  // of a directory path walked since (a link's text is shown_ + pending_ + its name).
  std::string shown_;
  std::string_view pending_;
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
  if (absolute) shown_.clear();  // `rest` names it from its leading "/"
  // What is left to walk, a component at a time from `next`; a link's target goes in front.
  std::string rest(dir_part);
  char part[NAME_MAX + 1];  // the component, for the calls that take a name
  for (std::size_t next = 0; next < rest.size();) {
    const std::size_t start = next;
    const std::size_t slash = std::min(rest.find('/', next), rest.size());
    const std::string_view name = std::string_view(rest).substr(start, slash - start);
    next = slash + 1;
    if (name.empty() || name == ".") continue;
    if (name.size() > NAME_MAX) return os_error(ENAMETOOLONG);
    name.copy(part, name.size());
    part[name.size()] = '\0';
    // A directory is opened in one call (not through a link); only what is none is looked at.
    auto opened =
        name == ".." ? open_lookup(cur->get(), "..") : open_lookup(cur->get(), part, true);
    if (opened) {
      cur = std::move(opened);
      continue;
    }
    struct stat st {};
    if (::fstatat(cur->get(), part, &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error();
    if (!S_ISLNK(st.st_mode)) return S_ISDIR(st.st_mode) ? std::move(opened) : os_error(ENOTDIR);
    pending_ = std::string_view(rest).substr(0, start);
    auto target = follow(cur->get(), std::string(name), st);
    if (!target) return std::move(target).error();
    if (target->front() == '/') {
      cur = open_lookup(AT_FDCWD, "/");
      if (!cur) return cur;
      shown_.clear();
    } else {
      shown_ += pending_;
    }
    pending_ = {};
    rest = *target + "/" + (next < rest.size() ? rest.substr(next) : std::string());
    next = 0;
  }
  shown_ += rest;
  if (!shown_.empty() && shown_.back() != '/') shown_ += '/';
  return cur;
}

// The target of the link `name` in `dir`, once the link has passed the rule for links in
// directories that others can write.
Result<std::string> Walk::follow(int dir, const std::string& name, const struct stat& link) {
  if (link.st_uid != ::geteuid()) {
    struct stat dir_st {};
    if (::fstat(dir, &dir_st) != 0) return os_error();
    if (link.st_uid != dir_st.st_uid && (dir_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      std::string link_text = shown_;
      link_text.append(pending_).append(name);
      return Error{std::string(kPlantedLink) + to_utf8_lossy(link_text) + "' is owned by " +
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
