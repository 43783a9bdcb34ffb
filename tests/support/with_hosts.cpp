// Runs a program that takes names from a hosts file of the test's alone, in a mount namespace of
// its own (see support/private_names.hpp). Usage: with_hosts HOSTS_FILE PROGRAM ARGS...
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "support/private_names.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: with_hosts HOSTS_FILE PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream hosts;
  hosts << in.rdbuf();
  std::string dir = argv[1];
  dir = dir.substr(0, dir.rfind('/'));
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "with_hosts: no private mount namespace: %s\n", std::strerror(errno));
    return 2;
  }
  if (const std::string problem = test_support::use_private_names(dir, hosts.str());
      !problem.empty()) {
    std::fprintf(stderr, "with_hosts: %s\n", problem.c_str());
    return 2;
  }
  ::execv(argv[2], argv + 2);
  std::perror("with_hosts: exec");
  return 127;
}
