/*
 * Runs a function in a forked child and brings its text back through a pipe. The two public
 * runners differ only in whether a root child first becomes another user, and
 * private_mounts_problem tries out a mount namespace in such a child. Failures come back as text
 * too, "<pipe failed>" or "<child failed>".
 */
#include "support/other_user.hpp"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace test_support {

namespace {

// When dropping root, the groups are changed before the uid, because setuid takes away the right
// to change them.
std::string run_forked(const std::function<std::string()>& body, bool drop_root) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "<pipe failed>";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // Root's supplementary groups go too: the child holds exactly nobody's uid and group.
    if (drop_root && (::setgroups(1, &kOtherGroup) != 0 || ::setgid(kOtherGroup) != 0 ||
                      ::setuid(kOtherUser) != 0)) {
      ::_exit(3);
    }
    const std::string text = body();
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], p, left);
      if (n <= 0) ::_exit(4);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Read to the end before waitpid: a child whose text overfills the pipe blocks in write until
  // someone reads.
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return text;
}

}  // namespace

std::string run_unprivileged(const std::function<std::string()>& body) {
  return run_forked(body, ::geteuid() == 0);
}

std::string run_in_child(const std::function<std::string()>& body) {
  return run_forked(body, false);
}

std::string private_mounts_problem() {
  return run_in_child([] {
    if (::unshare(CLONE_NEWNS) != 0) {
      return std::string("no mount namespace: unshare: ") + std::strerror(errno);
    }
    // A new namespace can start with mounts that still propagate to its parent; this cuts that
    // link for the whole tree.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string(
                 "the root directory is no mount point (a chroot?), so no mount of a "
                 "namespace can be kept private: ") +
             std::strerror(errno);
    }
    return std::string();
  });
}

}  // namespace test_support
