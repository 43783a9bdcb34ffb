// Name resolution of a test's own: a hosts file that the test writes, and nothing else asked.
#pragma once

#include <string>

namespace test_support {

// Gives the calling process (a child of the test, already in a mount namespace of its own whose
// mounts are private: see private_mounts_problem) an /etc/hosts holding `hosts` and an
// /etc/nsswitch.conf that takes names from files alone, so that no DNS server is ever asked.
// Where /etc has both files, they are bound over the system's; where it lacks one (a bare
// root), /etc becomes an overlay whose upper layer is in `dir`. Returns "" or why it could not.
std::string use_private_names(const std::string& dir, const std::string& hosts);

}  // namespace test_support
