// Finding the directory entry that a path names, by descriptors and with the link rules that a
// careful save needs: no symbolic link that another local user planted on the way is followed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "util/file.hpp"
#include "util/result.hpp"

namespace util {

// A directory entry: the directory, open for lookups (O_PATH), and the name in it.
struct Entry {
  UniqueFd dir;
  std::string name;
  std::optional<struct stat> found;  // what was there when it was resolved, if anything
  bool via_link = false;             // a symbolic link was followed on the way
};

// The entry that `path` names once every symbolic link on the way is followed, the directory
// part's and the last component's, the way the kernel follows them (at most 40, "." and ".."
// as the directories themselves have them); the entry need not exist. Works by descriptors, so
// no /proc and no length limit on the whole.
//
// A link is followed only when the caller or the owner of the directory that holds it owns it,
// or when no one but that owner can write the directory: a link that another user put into
// /tmp (1777) or a team's directory (2775) is refused, with its path and its owner named
// ("the symbolic link '/tmp/x' is owned by user mallory (uid 1001), not by you, in a directory
// that others can write"). That is the kernel's protected_symlinks rule, applied whatever the
// sysctl says and in every directory that others can write, sticky or not.
Result<Entry> resolve_entry(const std::string& path);

// Whether `error` is resolve_entry's refusal of a planted link.
bool is_planted_link(const Error& error);

// "user NAME (uid N)", or "uid N" for a user without a name.
std::string user_text(uid_t uid);

// Whether `name` in `dir` is the file described by `st`.
bool holds(int dir, const char* name, const struct stat& st);
inline bool holds(const Entry& entry, const struct stat& st) {
  return holds(entry.dir.get(), entry.name.c_str(), st);
}

}  // namespace util
