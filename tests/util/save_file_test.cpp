// Saving a file: the result of a plain open(O_WRONLY | O_CREAT | O_TRUNC) write, made atomic
// and durable, on real files and as a second user.
#include "util/save_file.hpp"
#include "util/file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::TempDir;

std::string outcome(const util::Result<void>& result) {
  return result ? "ok" : result.error().message;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool is_root() {
  return ::geteuid() == 0;
}

// A directory the other user owns and can work in.
void hand_over(const std::string& path) {
  ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(SaveFile, NewFileAppearsWholeWithMode0600) {
  TempDir dir;
  const std::string path = dir / "client.json";
  ASSERT_EQ(outcome(util::save_file(path, "{new}")), "ok");
  EXPECT_EQ(test_support::read_file(path), "{new}");
  EXPECT_EQ(stat_of(path).st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client.json"});
}

TEST(SaveFile, RootKeepsAnotherUsersOwnerGroupAndMode) {
  if (!is_root()) GTEST_SKIP() << "needs root";
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(outcome(util::save_file(path, "new")), "ok");
  const auto st = stat_of(path);
  EXPECT_EQ(st.st_uid, test_support::kOtherUser);
  EXPECT_EQ(st.st_gid, test_support::kOtherGroup);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test_support::read_file(path), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client.json"});
}

TEST(SaveFile, WriteProtectedFileIsRefusedAndKept) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  if (is_root()) {
    hand_over(dir.path());
    ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  const auto before = stat_of(path);
  EXPECT_EQ(test_support::run_unprivileged([&] { return outcome(util::save_file(path, "new")); }),
            "Permission denied (os error 13)");
  EXPECT_EQ(test_support::read_file(path), "old");
  EXPECT_EQ(stat_of(path).st_ino, before.st_ino);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client.json"});
}

TEST(SaveFile, WritableFileTheCallerDoesNotOwnIsWrittenInPlace) {
  if (!is_root()) GTEST_SKIP() << "needs a second user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);  // a temporary file could be made here
  const std::string path = dir / "shared.json";
  test_support::write_file(path, "old, longer than the new text");
  ASSERT_EQ(::chown(path.c_str(), 0, test_support::kOtherGroup), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  const auto before = stat_of(path);
  EXPECT_EQ(test_support::run_unprivileged([&] { return outcome(util::save_file(path, "new")); }),
            "ok");
  const auto after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_uid, 0u);
  EXPECT_EQ(after.st_gid, test_support::kOtherGroup);
  EXPECT_EQ(after.st_mode & 07777, 0660u);
  EXPECT_EQ(test_support::read_file(path), "new");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}

TEST(SaveFile, OwnFileInADirectoryThatCannotTakeATemporaryIsWrittenInPlace) {
  TempDir dir;
  const std::string sub = dir / "locked";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  const std::string path = sub + "/client.json";
  test_support::write_file(path, "old");
  if (is_root()) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  } else {
    ASSERT_EQ(::chmod(sub.c_str(), 0555), 0);
  }
  EXPECT_EQ(test_support::run_unprivileged([&] { return outcome(util::save_file(path, "new")); }),
            "ok");
  EXPECT_EQ(test_support::read_file(path), "new");
  EXPECT_EQ(entries(sub), std::vector<std::string>{"client.json"});
}

TEST(SaveFile, HardLinkedFileIsWrittenInPlace) {
  TempDir dir;
  test_support::write_file(dir / "a.json", "old");
  ASSERT_EQ(::link((dir / "a.json").c_str(), (dir / "b.json").c_str()), 0);
  ASSERT_EQ(outcome(util::save_file(dir / "a.json", "new")), "ok");
  EXPECT_EQ(test_support::read_file(dir / "b.json"), "new");
  EXPECT_EQ(stat_of(dir / "a.json").st_ino, stat_of(dir / "b.json").st_ino);
}

TEST(SaveFile, LinkLoopsAndOverlongChainsFailAndChangeNothing) {
  TempDir dir;
  ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);
  test_support::write_file(dir / "target", "old");
  // 45 links in a row: more than the 40 the kernel follows.
  for (int k = 0; k < 45; ++k) {
    const std::string to = k == 44 ? "target" : "chain-" + std::to_string(k + 1);
    ASSERT_EQ(::symlink(to.c_str(), (dir / ("chain-" + std::to_string(k))).c_str()), 0);
  }
  const auto before = entries(dir.path());
  for (const std::string name : {"loop-a", "chain-0"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(util::save_file(dir / name, "new")),
              "Too many levels of symbolic links (os error 40)");
  }
  EXPECT_EQ(entries(dir.path()), before);
  for (const std::string name : {"loop-a", "loop-b", "chain-0", "chain-44"}) {
    EXPECT_TRUE(S_ISLNK(stat_of(dir / name).st_mode)) << name;
  }
  EXPECT_EQ(test_support::read_file(dir / "target"), "old");
  // A chain the kernel does follow leads to the file, and stays a chain.
  ASSERT_EQ(outcome(util::save_file(dir / "chain-10", "new")), "ok");
  EXPECT_EQ(test_support::read_file(dir / "target"), "new");
  EXPECT_TRUE(S_ISLNK(stat_of(dir / "chain-10").st_mode));
}

TEST(SaveFile, DanglingLinkGetsItsTargetCreated) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real/client.json", (dir / "link.json").c_str()), 0);
  ASSERT_EQ(outcome(util::save_file(dir / "link.json", "new")), "ok");
  EXPECT_TRUE(S_ISLNK(stat_of(dir / "link.json").st_mode));
  EXPECT_EQ(test_support::read_file(dir / "real/client.json"), "new");
  EXPECT_EQ(stat_of(dir / "real/client.json").st_mode & 07777, 0600u);
  EXPECT_EQ(entries(dir / "real"), std::vector<std::string>{"client.json"});
}

TEST(SaveFile, EveryLegalNameCanBeSavedTwice) {
  TempDir dir;
  for (const std::size_t length : {std::size_t{250}, std::size_t{255}}) {
    const std::string path = dir / std::string(length, 'n');
    ASSERT_EQ(outcome(util::save_file(path, "first")), "ok") << length;
    ASSERT_EQ(outcome(util::save_file(path, "second")), "ok") << length;
    EXPECT_EQ(test_support::read_file(path), "second");
  }
  EXPECT_EQ(entries(dir.path()).size(), 2u);
}

TEST(SaveFile, UnchangedContentIsNotWrittenAgain) {
  TempDir dir;
  const std::string path = dir / "client.json";
  ASSERT_EQ(outcome(util::save_file(path, "same")), "ok");
  // An old modification time, so that any write would show even on a coarse clock.
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  const auto before = stat_of(path);
  ASSERT_EQ(outcome(util::save_file(path, "same")), "ok");
  const auto after = stat_of(path);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 946684800);
  // Different content of the same length is written, by replacing the file.
  ASSERT_EQ(outcome(util::save_file(path, "diff")), "ok");
  EXPECT_EQ(test_support::read_file(path), "diff");
  EXPECT_NE(stat_of(path).st_ino, before.st_ino);
}

TEST(SaveFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  // A file size limit makes every write past 8 bytes fail, as a full disk would.
  const std::string failures = test_support::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    return outcome(util::save_file(path, "a new text longer than the limit")) + "|" +
           outcome(util::save_file(dir / "fresh.json", "a new text longer than the limit"));
  });
  EXPECT_EQ(failures, "File too large (os error 27)|File too large (os error 27)");
  EXPECT_EQ(test_support::read_file(path), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"client.json"});
}

// Only a regular file takes the content: a pipe (which an open for writing would wait on), a
// socket or a device at the path is refused without being opened for writing, and stays.
TEST(SaveFile, PipesSocketsAndDevicesAreRefused) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(outcome(util::save_file(fifo, "key")), "not a regular file");  // no reader: no wait
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(outcome(util::save_file(fifo, "key")), "not a regular file");
  char buffer[16] = {};
  EXPECT_LE(::read(reader, buffer, sizeof buffer), 0);  // nothing came through
  ::close(reader);
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));

  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = dir / "sock";
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::copy(sock_path.begin(), sock_path.end(), address.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(outcome(util::save_file(sock_path, "key")), "not a regular file");
  ::close(sock);
  if (!is_root()) return;
  // A device of our own, as /dev/null is, reached through a link: never written to, never
  // replaced.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::symlink("null", (dir / "link").c_str()), 0);
  EXPECT_EQ(outcome(util::save_file(dir / "link", "gone")), "not a regular file");
  EXPECT_TRUE(S_ISCHR(stat_of(dir / "null").st_mode));
}

// A file that another user may have put in the way for the key, one owned by neither the
// caller nor the directory's owner in a directory that others can write (as /tmp, or a shared
// directory), is refused and stays as it was, for root as for anyone. Beside it, what stays
// allowed: the caller's own file there, a file of the directory's owner (root saving a user's
// file in that user's directory), and a shared file in a directory only its owner can write.
TEST(SaveFile, AFileAnotherUserPlantedIsRefused) {
  if (!is_root()) GTEST_SKIP() << "needs other users";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const auto plant = [&](const std::string& name, uid_t owner) {
    const std::string path = dir / name;
    test_support::write_file(path, "planted");
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), 0666), 0);
    return path;
  };
  const std::string by_nobody = plant("client.json", test_support::kOtherUser);
  EXPECT_EQ(outcome(util::save_file(by_nobody, "key")),
            "owned by user nobody (uid 65534), not by you, in a directory that others can write");
  // 4242 has no account: the number names it.
  const std::string by_stranger = plant("other.json", 4242);
  EXPECT_EQ(
      test_support::run_unprivileged([&] { return outcome(util::save_file(by_stranger, "key")); }),
      "owned by uid 4242, not by you, in a directory that others can write");
  EXPECT_EQ(test_support::read_file(by_nobody), "planted");
  EXPECT_EQ(test_support::read_file(by_stranger), "planted");
  EXPECT_EQ(test_support::run_unprivileged([&] {
              return outcome(util::save_file(dir / "mine.json", "key")) + "|" +
                     outcome(util::save_file(dir / "mine.json", "key2"));
            }),
            "ok|ok");

  const std::string home = dir / "home";
  ASSERT_EQ(::mkdir(home.c_str(), 0775), 0);
  hand_over(home);
  ASSERT_EQ(::chmod(home.c_str(), 0775), 0);  // group-writable, as with user private groups
  const std::string users = home + "/client.json";
  test_support::write_file(users, "old");
  ASSERT_EQ(::chown(users.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  EXPECT_EQ(outcome(util::save_file(users, "new")), "ok");
  EXPECT_EQ(stat_of(users).st_uid, test_support::kOtherUser);

  const std::string closed = dir / "closed";
  ASSERT_EQ(::mkdir(closed.c_str(), 0755), 0);
  const std::string shared = closed + "/shared.json";
  test_support::write_file(shared, "old");
  ASSERT_EQ(::chown(shared.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
  EXPECT_EQ(test_support::run_unprivileged([&] { return outcome(util::save_file(shared, "new")); }),
            "ok");
  EXPECT_EQ(test_support::read_file(shared), "new");
}

// A symbolic link that another user put in a directory that others can write (/tmp, 1777; a
// team's directory, 2775) is not followed by a save, be it the path itself, a directory on
// the way, or dangling; the caller's own links, the directory owner's, and links in a
// directory that only its owner can write are. As root and as an unprivileged user, whatever
// the protected_symlinks sysctl says.
TEST(SaveFile, ALinkAnotherUserPlantedIsNotFollowed) {
  if (!is_root()) GTEST_SKIP() << "needs other users";
  constexpr uid_t kMallory = 4242;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string sticky = dir / "tmp";
  const std::string team = dir / "team";
  const std::string closed = dir / "closed";
  const std::string theirs = dir / "theirs";
  for (const auto& [path, mode] :
       {std::pair{sticky, 01777}, {team, 02775}, {closed, 0755}, {theirs, 0755}}) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::chown(team.c_str(), test_support::kOtherUser, test_support::kOtherGroup), 0);
  ASSERT_EQ(::chown(theirs.c_str(), kMallory, kMallory), 0);
  const std::string their_file = theirs + "/their.json";
  const std::string root_file = dir / "root.json";
  const auto reset = [&] {
    test_support::write_file(their_file, "theirs");
    ASSERT_EQ(::chown(their_file.c_str(), kMallory, kMallory), 0);
    ASSERT_EQ(::chmod(their_file.c_str(), 0666), 0);
    test_support::write_file(root_file, "root's");
    ::unlink((theirs + "/new.json").c_str());
  };
  const auto link = [](const std::string& target, const std::string& path, uid_t owner) {
    ::unlink(path.c_str());
    EXPECT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    EXPECT_EQ(::lchown(path.c_str(), owner, owner), 0);
  };
  const auto refused = [](const std::string& path, const std::string& owner) {
    return "the symbolic link '" + path + "' is owned by " + owner +
           ", not by you, in a directory that others can write";
  };
  struct Case {
    std::string name;
    std::string link;    // where the link is
    std::string target;  // what it points to
    uid_t owner;         // of the link
    std::string saved;   // the path saved
    bool as_root;
    std::string outcome;
  };
  const std::string mallory = "uid 4242";
  const std::string nobody = "user nobody (uid 65534)";
  const Case cases[] = {
      {"root, 1777, another's link to their file", sticky + "/x.json", their_file, kMallory,
       sticky + "/x.json", true, refused(sticky + "/x.json", mallory)},
      {"root, 1777, another's link to root's own file", sticky + "/x.json", root_file, kMallory,
       sticky + "/x.json", true, refused(sticky + "/x.json", mallory)},
      {"root, 1777, another's dangling link", sticky + "/x.json", theirs + "/new.json", kMallory,
       sticky + "/x.json", true, refused(sticky + "/x.json", mallory)},
      {"root, 1777, another's link as a directory", sticky + "/d", theirs, kMallory,
       sticky + "/d/their.json", true, refused(sticky + "/d", mallory)},
      {"root, 2775, another's link", team + "/x.json", their_file, kMallory, team + "/x.json", true,
       refused(team + "/x.json", mallory)},
      {"user, 1777, another's link", sticky + "/x.json", their_file, kMallory, sticky + "/x.json",
       false, refused(sticky + "/x.json", mallory)},
      {"user, 2775, another's link as a directory", team + "/d", theirs, kMallory,
       team + "/d/their.json", false, refused(team + "/d", mallory)},
      {"root, 1777, its own link", sticky + "/x.json", root_file, 0, sticky + "/x.json", true,
       "ok"},
      {"user, 1777, its own link", sticky + "/x.json", their_file, test_support::kOtherUser,
       sticky + "/x.json", false, "ok"},
      {"root, 2775, the directory owner's link", team + "/x.json", root_file,
       test_support::kOtherUser, team + "/x.json", true, "ok"},
      {"user, 0755, another's link", closed + "/x.json", their_file, kMallory, closed + "/x.json",
       false, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    link(c.target, c.link, c.owner);
    const auto save = [&] { return outcome(util::save_file(c.saved, "new")); };
    EXPECT_EQ(c.as_root ? save() : test_support::run_unprivileged(save), c.outcome);
    if (c.outcome != "ok") {
      EXPECT_EQ(test_support::read_file(their_file), "theirs");
      EXPECT_EQ(test_support::read_file(root_file), "root's");
      EXPECT_FALSE(test_support::exists(theirs + "/new.json"));
    }
    ::unlink(c.link.c_str());
  }
}

// A file that is a mount point (bind-mounted onto its path, as a container's single-file
// volume is) cannot be renamed over: it is written in place, a shorter text padded as always,
// and the file behind the mount holds the new text.
TEST(SaveFile, AFileBindMountedOntoItsPathIsWrittenInPlace) {
  if (const auto problem = test_support::private_mounts_problem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  TempDir dir;
  const std::string volume = dir / "volume.json";
  const std::string path = dir / "client.json";
  test_support::write_file(volume, "a longer old text");
  test_support::write_file(path, "x");
  const std::string report = test_support::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(volume.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("no mount namespace");
    }
    const std::string first = outcome(util::save_file(path, "a new text"));
    return first + "|" + outcome(util::save_file(path, "newer"));
  });
  EXPECT_EQ(report, "ok|ok");
  EXPECT_EQ(test_support::read_file(volume), "newer");
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"client.json", "volume.json"}));
}

// A save through /proc/self/fd of a file that no directory holds any more fails at once, with
// one error, instead of starting again for ever.
TEST(SaveFile, ADeletedFileReachedThroughProcFailsOnce) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(outcome(util::save_file("/proc/self/fd/" + std::to_string(fd), "new")),
            "No such file or directory (os error 2)");
  ::close(fd);
  EXPECT_TRUE(entries(dir.path()).empty());
}

// A read lease that another process holds (Samba, an NFS server) is waited for, as a blocking
// open waits: the save goes through once the holder gives the lease up, a second after the
// kernel asked it to.
TEST(SaveFile, ASaveWaitsForALeaseToBeGivenUp) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  const std::string report = test_support::run_in_child([&] {
    ::signal(SIGIO, SIG_IGN);  // what the kernel sends the holder when it asks
    const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (held < 0 || ::fcntl(held, F_SETLEASE, F_RDLCK) != 0) return std::string("no leases");
    std::thread holder([held] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (::fcntl(held, F_GETLEASE) != F_UNLCK && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
      ::fcntl(held, F_SETLEASE, F_UNLCK);
    });
    const auto start = std::chrono::steady_clock::now();
    std::string text = outcome(util::save_file(path, "new"));
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(900)) {
      text += " without waiting";
    }
    holder.join();
    return text;
  });
  if (report == "no leases") GTEST_SKIP() << "this file system takes no leases";
  EXPECT_EQ(report, "ok");
  EXPECT_EQ(test_support::read_file(path), "new");
}

// A shorter text written in place is padded with spaces in the same write and then cut to its
// length: the file is the new text alone afterwards, and the new text and white space (which
// the reader skips) at the moment in between.
TEST(SaveFile, AShorterTextInPlaceLeavesNoOldTail) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "{\"a long old text\": 1}");
  ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
  ASSERT_EQ(outcome(util::save_file(path, "{}")), "ok");
  EXPECT_EQ(test_support::read_file(dir / "other"), "{}");
}

}  // namespace

namespace {

// A save waits for a save that holds the file; one held too long is an error, never ignored,
// and the file stays as it was. Reads wait the same way.
TEST(SaveFile, ALockHeldTooLongIsAnError) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  const util::SaveOptions impatient{std::chrono::milliseconds(200)};
  {
    const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    EXPECT_EQ(outcome(util::save_file(path, "new", impatient)),
              "another process has held it locked for 200 ms");
    const auto read = util::read_file_locked(path, 1024, impatient);
    EXPECT_EQ(read ? *read : read.error().message, "another process has held it locked for 200 ms");
    ::close(holder);
  }
  EXPECT_EQ(test_support::read_file(path), "old");
  EXPECT_EQ(outcome(util::save_file(path, "new", impatient)), "ok");
  EXPECT_EQ(test_support::read_file(path), "new");
}

// Every save removes the temporaries of its own file that killed saves left behind, at once:
// named as its temporaries, regular, not linked elsewhere, owned by the caller and unlocked.
// A live save's (held locked), another file's, a user's file with a name like the old ones,
// links, and the file itself stay; sweep_temporaries takes the same ones.
TEST(SaveFile, TemporariesOfKilledSavesGoAtOnceEverythingElseStays) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "old");
  test_support::write_file(dir / "notes.txt", "api_key");
  for (const char* name :
       {".client.json.tmp-aaaaaaaaaa", ".client.json.tmp-cccccccccc", ".client.json.tmp-short",
        ".client.json.tmp-AAAAAAAAAA", ".other.json.tmp-bbbbbbbbbb", ".tervalin-backup2024"}) {
    test_support::write_file(dir / name, "api_key");
  }
  ASSERT_EQ(::link((dir / "notes.txt").c_str(), (dir / ".client.json.tmp-dddddddddd").c_str()), 0);
  ASSERT_EQ(::symlink("notes.txt", (dir / ".client.json.tmp-eeeeeeeeee").c_str()), 0);
  const int live = ::open((dir / ".client.json.tmp-cccccccccc").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  const std::vector<std::string> others{".client.json.tmp-AAAAAAAAAA",
                                        ".client.json.tmp-dddddddddd",
                                        ".client.json.tmp-eeeeeeeeee",
                                        ".client.json.tmp-short",
                                        ".other.json.tmp-bbbbbbbbbb",
                                        ".tervalin-backup2024",
                                        "client.json",
                                        "notes.txt"};
  auto with_live = others;
  with_live.push_back(".client.json.tmp-cccccccccc");
  std::sort(with_live.begin(), with_live.end());
  ASSERT_EQ(outcome(util::save_file(path, "new")), "ok");
  EXPECT_EQ(entries(dir.path()), with_live);
  ::close(live);
  util::sweep_temporaries(path);
  EXPECT_EQ(entries(dir.path()), others);
  // Unchanged content is not written, but the sweep still runs.
  test_support::write_file(dir / ".client.json.tmp-ffffffffff", "api_key");
  ASSERT_EQ(outcome(util::save_file(path, "new")), "ok");
  EXPECT_EQ(entries(dir.path()), others);
  if (!is_root()) return;
  // Someone else's, in our directory, is not ours to remove.
  test_support::write_file(dir / ".client.json.tmp-gggggggggg", "api_key");
  ASSERT_EQ(::chown((dir / ".client.json.tmp-gggggggggg").c_str(), 4242, 4242), 0);
  util::sweep_temporaries(path);
  EXPECT_EQ(test_support::exists(dir / ".client.json.tmp-gggggggggg"), true);
}

// A temporary name is tied to its file, also when the file's name is as long as a name can be.
TEST(SaveFile, TemporariesOfAFileWithALongNameAreItsOwn) {
  TempDir dir;
  for (const std::size_t length : {std::size_t{239}, std::size_t{240}, std::size_t{255}}) {
    const std::string path = dir / std::string(length, 'n');
    ASSERT_EQ(outcome(util::save_file(path, "1")), "ok") << length;
    ASSERT_EQ(outcome(util::save_file(path, "22")), "ok") << length;
    EXPECT_EQ(test_support::read_file(path), "22");
  }
  EXPECT_EQ(entries(dir.path()).size(), 3u);
}

// The sweep does not follow a symbolic link into a directory that the caller does not own:
// saving another user's file through a link leaves that directory's temporaries alone, and
// saving it by its own path removes them.
TEST(SaveFile, TheSweepFollowsNoLinkIntoAnotherUsersDirectory) {
  if (!is_root()) GTEST_SKIP() << "needs a second user";
  TempDir dir;
  const std::string real = dir / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  hand_over(real);
  ASSERT_EQ(::symlink("real", (dir / "link").c_str()), 0);
  for (const char* name : {"/client.json", "/.client.json.tmp-aaaaaaaaaa"}) {
    test_support::write_file(real + name, "old");
    ASSERT_EQ(::chown((real + name).c_str(), test_support::kOtherUser, test_support::kOtherGroup),
              0);
  }
  ASSERT_EQ(outcome(util::save_file(dir / "link/client.json", "new")), "ok");
  EXPECT_EQ(entries(real),
            (std::vector<std::string>{".client.json.tmp-aaaaaaaaaa", "client.json"}));
  util::sweep_temporaries(dir / "link/client.json");
  EXPECT_EQ(entries(real).size(), 2u);
  ASSERT_EQ(outcome(util::save_file(real + "/client.json", "newer")), "ok");
  EXPECT_EQ(entries(real), std::vector<std::string>{"client.json"});
}

// The file is found by descriptors: where the resolved path is longer than PATH_MAX, the save
// still replaces the file as it would anywhere else (new inode, same mode), instead of falling
// back to writing in place.
TEST(SaveFile, APathLongerThanPathMaxIsSavedTheSameWay) {
  TempDir dir;
  const std::string segment(200, 'd');
  // dir/first -> 12 levels; there, second -> 12 more levels: 24 * 201 bytes beyond `dir`.
  const auto deep_chain = [&](int at, int levels) {
    std::string relative;
    int fd = ::dup(at);
    for (int k = 0; k < levels; ++k) {
      EXPECT_EQ(::mkdirat(fd, segment.c_str(), 0700), 0);
      const int next = ::openat(fd, segment.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      relative += (k == 0 ? "" : "/") + segment;
    }
    return std::make_pair(fd, relative);
  };
  const int top = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  auto [middle, first] = deep_chain(top, 12);
  ASSERT_EQ(::symlinkat(first.c_str(), top, "first"), 0);
  auto [bottom, second] = deep_chain(middle, 12);
  ASSERT_EQ(::symlinkat(second.c_str(), middle, "second"), 0);
  const int file = ::openat(bottom, "client.json", O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  ASSERT_EQ(::write(file, "old", 3), 3);
  struct stat before {};
  ::fstat(file, &before);
  ::close(file);

  const std::string path = dir / "first/second/client.json";
  ASSERT_LT(path.size(), 200u);
  EXPECT_EQ(outcome(util::save_file(path, "new")), "ok");
  struct stat after {};
  ASSERT_EQ(::fstatat(bottom, "client.json", &after, 0), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not written in place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(test_support::read_file(path), "new");
  // The standard library cannot remove a tree this deep: take it down by descriptors.
  ::unlinkat(bottom, "client.json", 0);
  ::close(bottom);
  ::close(middle);
  const std::function<void(int, int)> remove_chain = [&](int at, int levels) {
    if (levels == 0) return;
    const int below = ::openat(at, segment.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::unlinkat(below, "second", 0);
    remove_chain(below, levels - 1);
    ::close(below);
    ::unlinkat(at, segment.c_str(), AT_REMOVEDIR);
  };
  remove_chain(top, 24);
  ::close(top);
}

// Without /proc (a mount namespace where it is hidden), as root and as another user, a save
// creates, replaces and writes in place exactly as it does with it, and leaves no temporary.
TEST(SaveFile, WithoutProcTheSaveWorksTheSame) {
  if (const auto problem = test_support::private_mounts_problem(); !problem.empty()) {
    GTEST_SKIP() << problem;
  }
  TempDir dir;
  hand_over(dir.path());
  const std::string outcome_text = test_support::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/proc", "tmpfs", 0, "size=16k") != 0) {
      return std::string("no mount namespace");
    }
    std::string report;
    for (const bool as_root : {true, false}) {
      const pid_t child = ::fork();
      if (child == 0) {
        if (!as_root &&
            (::setgroups(1, &test_support::kOtherGroup) != 0 ||
             ::setgid(test_support::kOtherGroup) != 0 || ::setuid(test_support::kOtherUser) != 0)) {
          ::_exit(3);
        }
        const std::string base = dir / (as_root ? "root-" : "user-");
        struct stat st {};
        bool ok = ::stat("/proc/self/fd", &st) != 0;  // /proc is really gone
        ok = ok && util::save_file(base + "new", "1").has_value();
        ::stat((base + "new").c_str(), &st);
        const ino_t first = st.st_ino;
        ok = ok && util::save_file(base + "new", "22").has_value();
        ::stat((base + "new").c_str(), &st);
        ok = ok && st.st_ino != first && (st.st_mode & 07777) == 0600;
        ok = ok && ::link((base + "new").c_str(), (base + "link").c_str()) == 0;
        ok = ok && util::save_file(base + "new", "333").has_value();
        ::stat((base + "link").c_str(), &st);
        ok = ok && st.st_size == 3;  // in place, seen through the other link
        ok = ok && ::symlink((base + "target").c_str(), (base + "dangling").c_str()) == 0;
        ok = ok && util::save_file(base + "dangling", "4444").has_value();
        ::stat((base + "target").c_str(), &st);
        ok = ok && st.st_size == 4;
        ::_exit(ok ? 0 : 1);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      report += std::string(as_root ? "root" : "user") +
                (WIFEXITED(status) && WEXITSTATUS(status) == 0 ? " ok; " : " failed; ");
    }
    return report;
  });
  EXPECT_EQ(outcome_text, "root ok; user ok; ");
  for (const auto& name : entries(dir.path())) {
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
}

// Saves of a file with another hard link go in place. Two processes saving it at once, a long
// text against a short one, take turns under its lock: the file never ends torn (padded with
// zero bytes, or the short text over the start of the long one), and a locked read never sees
// half of a save.
TEST(SaveFile, SlowOverlappingInPlaceSavesNeverTear) {
  TempDir dir;
  const std::string path = dir / "client.json";
  test_support::write_file(path, "");
  ASSERT_EQ(::link(path.c_str(), (dir / "other").c_str()), 0);
  const std::string long_text(4000, 'a');
  const std::string short_text(10, 'b');
  const auto saving = [&path](const std::string& text) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (int k = 0; k < 30; ++k) {
        if (!util::save_file(path, k % 2 == 0 ? text : text + "!")) ::_exit(1);
      }
      ::_exit(0);
    }
    return child;
  };
  const auto whole = [&](const std::string& text) {
    return text == long_text || text == long_text + "!" || text == short_text ||
           text == short_text + "!";
  };
  int torn_reads = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t a = saving(long_text);
    const pid_t b = saving(short_text);
    for (int k = 0; k < 20; ++k) {
      const auto read = util::read_file_locked(path, 1024);
      if (read && !read->empty() && !whole(*read)) ++torn_reads;
    }
    int status_a = 0;
    int status_b = 0;
    ::waitpid(a, &status_a, 0);
    ::waitpid(b, &status_b, 0);
    ASSERT_TRUE(WIFEXITED(status_a) && WEXITSTATUS(status_a) == 0) << "round " << round;
    ASSERT_TRUE(WIFEXITED(status_b) && WEXITSTATUS(status_b) == 0) << "round " << round;
    const std::string final_text = test_support::read_file(path);
    ASSERT_TRUE(whole(final_text)) << "round " << round << ": " << final_text.size() << " bytes";
  }
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(stat_of(path).st_nlink, 2u);
}

}  // namespace
