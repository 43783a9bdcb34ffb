// Runs a program as on a file system that cannot make unnamed files: every open with O_TMPFILE
// fails with EOPNOTSUPP (a seccomp filter, kept across exec). With --no-rename-noreplace, every
// renameat2 with RENAME_NOREPLACE fails with EINVAL too, as on FUSE or NFS.
// Usage: no_tmpfile [--no-rename-noreplace] PROGRAM ARGS...
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr unsigned kArgLow(int k) {
  return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(k));
}

}  // namespace

int main(int argc, char** argv) {
  const bool no_noreplace = argc > 1 && std::strcmp(argv[1], "--no-rename-noreplace") == 0;
  if (no_noreplace) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fputs("usage: no_tmpfile [--no-rename-noreplace] PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  const unsigned refused_rename = no_noreplace ? RENAME_NOREPLACE : 0;
  constexpr unsigned kTmpfile = O_TMPFILE & ~O_DIRECTORY;  // the bit that makes it O_TMPFILE
  // clang-format off
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_open, 4, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 7, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(2)),  // openat's flags
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(1)),  // open's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kTmpfile, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kArgLow(4)),  // renameat2's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refused_rename, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // clang-format on
  const sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("no_tmpfile: seccomp");
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::perror("no_tmpfile: exec");
  return 127;
}
