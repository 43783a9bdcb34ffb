// Saving a file as a careful editor would: atomic, durable, one save at a time, and never into
// a file that someone else put in the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

struct SaveOptions {
  // How long a save waits for another save of the same file to finish.
  std::chrono::milliseconds lock_patience{30'000};
};

// Saves `content` as the whole content of the file that open(path, O_WRONLY | O_CREAT |
// O_TRUNC, 0600) would reach, with that call's link and permission rules, and on top of it:
//   - only into a regular file: a pipe, a device or a socket at the path is refused unopened
//     ("not a regular file"), and so is a file that another user may have planted there, one
//     owned by neither the caller nor the directory's owner in a directory that others than
//     its owner can write (the kernel's protected_regular rule, whatever the sysctl says);
//   - only through symbolic links that no other user planted: a link on the way (the path
//     itself or a directory) owned by neither the caller nor the owner of the directory that
//     holds it, in a directory that others than that owner can write, is refused, with its path
//     and owner named (resolve_entry: the kernel's protected_symlinks rule, whatever the sysctl
//     says and in every such directory);
//   - one save at a time: an existing file is locked (flock) from the comparison to the last
//     write, so saves of one file never interleave; a lock held by another process for longer
//     than `options.lock_patience` is an error. A lease that another process holds on the
//     file (Samba, an NFS server) is waited for as a blocking open would wait for it;
//   - atomically where it can: the new content is written and synced first, with no name at
//     all where the kernel allows (else a locked temporary name of this file's own,
//     ".{name}.tmp-" and ten random letters or digits, in the same directory), then renamed
//     over the file and the directory synced; the owner, group and mode of an existing file
//     are carried over, and a new file (also at the end of a dangling link) appears complete,
//     mode 0600;
//   - in place (write, truncate, sync, under the lock) where a replacement would change what
//     the plain write keeps or cannot be made: a file the caller may write but not own, a file
//     with other hard links, a directory the caller cannot write to, a file that is a mount
//     point. A shorter text is padded with spaces up to the old length in the same write before
//     the truncation, so that the file holds one whole text at every moment;
//   - not at all when the file already holds exactly `content`.
// The file is found by descriptors, so neither /proc nor the length of the resolved path
// matters. Every save removes the temporaries of this file that killed saves left behind (see
// sweep_temporaries), and, under the file's lock, a temporary that a killed save had already
// linked as the file. Fails with the system's error text ("Permission denied (os error 13)");
// a temporary file of this save never stays behind. A file that no directory holds any more
// (a deleted file reached through /proc/self/fd) fails with ENOENT.
Result<void> save_file(const std::string& path, std::string_view content,
                       const SaveOptions& options = {});

// The whole content of the file at `path`, at most `limit` bytes (more fails with "larger than
// {limit} bytes"), read under a shared lock, so that it is never half of a save_file that
// writes in place. The open never waits for a writer: a FIFO that no one writes to reads as
// empty, one with a writer (a process substitution) is read to its end. Fails with the system's
// error text, or when a save holds the lock for longer than `options.lock_patience`.
Result<std::string> read_file_locked(const std::string& path, std::size_t limit,
                                     const SaveOptions& options = {});

// Removes the temporaries of the file that `path` (through its links) is or would be, that
// killed saves left behind, whatever their age: those named as its temporaries, regular, with
// no other link, owned by the caller or the directory's owner, and unlocked (a save still
// under way holds its own locked). Nothing else is touched, and nothing at all in a directory
// reached through a symbolic link that the caller does not own.
void sweep_temporaries(const std::string& path);

// Removes `path` (a link itself, not what it leads to), and first, holding the lock of the
// file it leads to as a save does, every temporary of that file that killed saves left
// behind, also one that a killed save had already linked as the file itself: no copy of the
// content stays beside it. Fails with the system's error text (ENOENT when there is nothing).
Result<void> remove_saved_file(const std::string& path, const SaveOptions& options = {});

}  // namespace util
