// Running part of a test as another user, or in a child process of its own.
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>

namespace test_support {

// The unprivileged user that tests act as when they run as root ("nobody").
constexpr uid_t kOtherUser = 65534;
constexpr gid_t kOtherGroup = 65534;

// Runs `body` in a child process without root's power to ignore file permissions (as the
// user "nobody" when the tests run as root) and returns the text it produced.
std::string run_unprivileged(const std::function<std::string()>& body);

// Runs `body` in a child process as the same user, for changes that must not touch the test
// process (resource limits, signal dispositions), and returns the text it produced.
std::string run_in_child(const std::function<std::string()>& body);

}  // namespace test_support

namespace test_support {

// Why this process cannot have a mount namespace of its own whose mounts stay its own (not root,
// no CAP_SYS_ADMIN, or a root directory that is no mount point, as in a plain chroot, so that
// its mounts cannot be made private), or "" when it can. Tried in a child process.
std::string private_mounts_problem();

}  // namespace test_support
