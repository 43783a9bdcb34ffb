/*
 * Writes the two files below dir first and mounts them second, so a mount shows finished content
 * from the start. A failing step ends the work with its name and errno's text; files and mounts
 * made before it stay in place.
 */
#include "support/private_names.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace test_support {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Flushing first brings out errors of buffered output that the stream's state would not show
  // yet.
  return static_cast<bool>(out.flush());
}

std::string failed(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::string use_private_names(const std::string& dir, const std::string& hosts) {
  const std::string nsswitch = "hosts: files\n";
  if (exists("/etc/hosts") && exists("/etc/nsswitch.conf")) {
    if (!write(dir + "/hosts", hosts) || !write(dir + "/nsswitch.conf", nsswitch)) {
      return failed("writing the private files");
    }
    // A bind mount needs an existing target, hence the check for both files above.
    for (const char* name : {"hosts", "nsswitch.conf"}) {
      const std::string target = std::string("/etc/") + name;
      if (::mount((dir + "/" + name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return failed("binding " + target);
      }
    }
    return "";
  }
  const std::string upper = dir + "/etc-upper";
  const std::string work = dir + "/etc-work";
  // Directories left by an earlier call are accepted. Overlayfs needs both on one filesystem, so
  // they are siblings in dir.
  if ((::mkdir(upper.c_str(), 0755) != 0 && errno != EEXIST) ||
      (::mkdir(work.c_str(), 0755) != 0 && errno != EEXIST) || !write(upper + "/hosts", hosts) ||
      !write(upper + "/nsswitch.conf", nsswitch)) {
    return failed("preparing an overlay of /etc");
  }
  const std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
    return failed("an overlay of /etc (it lacks hosts or nsswitch.conf)");
  }
  return "";
}

}  // namespace test_support
