#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace util {

// Saves `content` as the whole content of the file that open(path, O_WRONLY | O_CREAT |
// O_TRUNC, 0600) would reach, with that call's link and permission rules, and on top of it:
//   - atomically where it can: a short-named temporary file in the file's own directory,
//     synced, renamed over the file, and the directory synced; the owner, group and mode of
//     an existing file are carried over, and a new file has mode 0600 from its first byte;
//   - in place (write, truncate, sync) where a replacement would change what the plain write
//     keeps: a file the caller may write but not own, a file with other hard links, a
//     directory the caller cannot write to, a device or a pipe;
//   - not at all when the file already holds exactly `content`.
// Fails with the system's error text ("Permission denied (os error 13)"); a temporary file
// never stays behind.
Result<void> save_file(const std::string& path, std::string_view content);

// Saves like save_file, but only ever by replacing the file whole: where save_file would write
// in place, this fails instead (with "Permission denied (os error 13)" for a directory that
// cannot take the temporary file), and the file stays as it was. For files whose readers must
// never see half a text, such as a service's own state.
Result<void> replace_file(const std::string& path, std::string_view content);

}  // namespace util
