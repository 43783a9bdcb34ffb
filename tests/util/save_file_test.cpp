// Saving a file: the result of a plain open(O_WRONLY | O_CREAT | O_TRUNC) write, made atomic
// and durable, on real files and as a second user.
#include "util/save_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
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

TEST(SaveFile, PipesAndDevicesAreWrittenNotReplaced) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(outcome(util::save_file(fifo, "through")), "ok");
  EXPECT_TRUE(S_ISFIFO(stat_of(fifo).st_mode));
  char buffer[16] = {};
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 7);
  EXPECT_EQ(std::string(buffer), "through");
  ::close(reader);
  if (!is_root()) return;
  // A device of our own, as /dev/null is: written to, never replaced by a regular file.
  ASSERT_EQ(::mknod((dir / "null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
  ASSERT_EQ(::symlink("null", (dir / "link").c_str()), 0);
  EXPECT_EQ(outcome(util::save_file(dir / "link", "gone")), "ok");
  EXPECT_TRUE(S_ISCHR(stat_of(dir / "null").st_mode));
}

}  // namespace
