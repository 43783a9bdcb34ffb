// The configuration file survives a process killed at any moment and concurrent saves.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(CrashSafety, SlowKilledImportLeavesTheOldOrTheNewKey) {
  test_support::TempDir dir;
  const std::string path = dir / "client.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  ASSERT_EQ(
      config::write_config(path, config::StoredConfig{"https://b", "acct", "key-0"}).has_value(),
      true);
  // Kill moments spread over the length of one uninterrupted run, however fast this build is.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(
      test_support::wait_for(test_support::spawn_quiet(
          test_support::tervalin_binary(), {"auth", "import-key", "key-0", "--config", path}, env)),
      0);
  const auto run_us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  std::mt19937 random(20261215);
  std::uniform_int_distribution<long> delay_us(0, run_us + run_us / 4);
  std::string current = "key-0";
  int killed = 0;
  int replaced = 0;
  for (int round = 1; round <= 400; ++round) {
    const std::string next = "key-" + std::to_string(round);
    const int pid = test_support::spawn_quiet(test_support::tervalin_binary(),
                                              {"auth", "import-key", next, "--config", path}, env);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    const int status = test_support::wait_for(pid);
    if (status == 128 + SIGKILL) ++killed;
    const auto stored = config::read_config(path);
    ASSERT_TRUE(stored) << "round " << round << ": " << stored.error().message;
    ASSERT_TRUE(stored->api_key == current || stored->api_key == next)
        << "round " << round << ": " << stored->api_key.value_or("<none>");
    if (stored->api_key == next) ++replaced;
    current = *stored->api_key;
    EXPECT_EQ(stored->account_id, "acct");
  }
  // Both outcomes happened: some runs died before their rename, some after.
  EXPECT_GT(killed, 0);
  EXPECT_GT(replaced, 0);
  EXPECT_LT(replaced, 400);
  std::printf("killed %d of 400 runs; the key was replaced %d times\n", killed, replaced);
}

TEST(CrashSafety, SlowTwentyConcurrentSavesLeaveAReadableFile) {
  test_support::TempDir dir;
  const std::string path = dir / "client.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::set<std::string> keys;
    std::vector<int> pids;
    for (int k = 0; k < 20; ++k) {
      const std::string key = "key-" + std::to_string(attempt) + "-" + std::to_string(k);
      keys.insert(key);
      pids.push_back(test_support::spawn_quiet(test_support::tervalin_binary(),
                                               {"auth", "import-key", key, "--config", path}, env));
    }
    for (const int pid : pids) EXPECT_EQ(test_support::wait_for(pid), 0);
    const auto stored = config::read_config(path);
    ASSERT_TRUE(stored) << stored.error().message;
    ASSERT_TRUE(stored->api_key.has_value());
    EXPECT_EQ(keys.count(*stored->api_key), 1u) << *stored->api_key;
  }
}

// `auth clear` in a loop beside processes that save: every save and every clear succeeds (a
// save that a clear undid right after it happened is still a save), and no temporary stays.
TEST(CrashSafety, SlowSavesBesideAClearInALoopAllSucceed) {
  test_support::TempDir dir;
  const std::string path = dir / "client.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  std::atomic<bool> saving{true};
  std::atomic<int> clears{0};
  std::atomic<int> failed_clears{0};
  std::thread clearer([&] {
    while (saving) {
      const int pid = test_support::spawn_quiet(test_support::tervalin_binary(),
                                                {"auth", "clear", "--config", path}, env);
      if (test_support::wait_for(pid) != 0) ++failed_clears;
      ++clears;
    }
  });
  std::vector<std::thread> savers;
  std::atomic<int> failed_saves{0};
  for (int s = 0; s < 4; ++s) {
    savers.emplace_back([&, s] {
      for (int k = 0; k < 250; ++k) {
        const std::string key = "key-" + std::to_string(s) + "-" + std::to_string(k);
        const int pid = test_support::spawn_quiet(
            test_support::tervalin_binary(), {"auth", "import-key", key, "--config", path}, env);
        if (test_support::wait_for(pid) != 0) ++failed_saves;
      }
    });
  }
  for (auto& saver : savers) saver.join();
  saving = false;
  clearer.join();
  EXPECT_EQ(failed_saves.load(), 0);
  EXPECT_EQ(failed_clears.load(), 0);
  EXPECT_GT(clears.load(), 0);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "client.json");
  }
}

// The time one uninterrupted import takes, so that kill moments spread over a whole run
// however fast this build is.
long run_microseconds(const std::string& path, const std::map<std::string, std::string>& env) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(
      test_support::wait_for(test_support::spawn_quiet(
          test_support::tervalin_binary(), {"auth", "import-key", "k", "--config", path}, env)),
      0);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// A file with another hard link is written in place; two processes saving it at once, a long
// key against a short one, take turns under its lock, so that it never ends torn (padded with
// zero bytes, or half of each) and every run succeeds.
TEST(CrashSafety, SlowTwoProcessesSavingAHardLinkedFileNeverTearIt) {
  test_support::TempDir dir;
  const std::string path = dir / "client.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  ASSERT_TRUE(config::write_config(path, config::StoredConfig{}).has_value());
  ASSERT_EQ(::link(path.c_str(), (dir / "other-link").c_str()), 0);
  const std::string long_key(400, 'L');
  for (int round = 0; round < 150; ++round) {
    const int a = test_support::spawn_quiet(
        test_support::tervalin_binary(), {"auth", "import-key", long_key, "--config", path}, env);
    const int b = test_support::spawn_quiet(test_support::tervalin_binary(),
                                            {"auth", "import-key", "short", "--config", path}, env);
    ASSERT_EQ(test_support::wait_for(a), 0) << "round " << round;
    ASSERT_EQ(test_support::wait_for(b), 0) << "round " << round;
    const auto stored = config::read_config(path);
    ASSERT_TRUE(stored) << "round " << round << ": " << stored.error().message;
    ASSERT_TRUE(stored->api_key == long_key || stored->api_key == "short") << "round " << round;
  }
  EXPECT_EQ(test_support::read_file(dir / "other-link"), test_support::read_file(path));
}

// Runs killed at random moments leave no key behind once the next save and `auth clear` have
// run: no temporary file of theirs, nor any other file in the directory, holds one.
TEST(CrashSafety, SlowKilledSavesLeaveNoKeyAfterAClear) {
  test_support::TempDir dir;
  const std::string path = dir / "client.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  std::mt19937 random(20261216);
  std::uniform_int_distribution<long> delay_us(0, run_microseconds(path, env) * 5 / 4);
  for (int round = 0; round < 150; ++round) {
    const int pid = test_support::spawn_quiet(
        test_support::tervalin_binary(),
        {"auth", "import-key", "secret-" + std::to_string(round), "--config", path}, env);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    test_support::wait_for(pid);
  }
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"auth", "import-key", "last", "--config", path},
        std::vector<std::string>{"auth", "clear", "--config", path}}) {
    ASSERT_EQ(test_support::wait_for(
                  test_support::spawn_quiet(test_support::tervalin_binary(), args, env)),
              0);
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(test_support::read_file(entry.path()).find("secret-"), std::string::npos)
        << entry.path();
  }
}

// Through a dangling link, the target appears complete or not at all, whenever the run is
// killed: never an empty file that every later command would fail to parse.
TEST(CrashSafety, SlowKilledSaveThroughADanglingLinkNeverLeavesAnEmptyFile) {
  test_support::TempDir dir;
  const std::string link = dir / "client.json";
  const std::string target = dir / "real.json";
  const std::map<std::string, std::string> env{{"HOME", dir.path()}};
  ASSERT_EQ(::symlink("real.json", link.c_str()), 0);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<long> delay_us(0, run_microseconds(link, env) * 5 / 4);
  int created = 0;
  for (int round = 0; round < 150; ++round) {
    ::unlink(target.c_str());
    const int pid = test_support::spawn_quiet(test_support::tervalin_binary(),
                                              {"auth", "import-key", "k", "--config", link}, env);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    test_support::wait_for(pid);
    if (!test_support::exists(target)) continue;
    ++created;
    const auto stored = config::read_config(link);
    ASSERT_TRUE(stored) << "round " << round << ": " << stored.error().message;
    EXPECT_EQ(stored->api_key, "k");
  }
  std::printf("the target was created in %d of 150 killed runs\n", created);
}

test_support::ProcessOptions with_env(const std::map<std::string, std::string>& env) {
  test_support::ProcessOptions options;
  options.env = env;
  return options;
}

// The system calls of one run, in order, each as its name and how many times that name came
// before it plus one: what strace's inject=NAME:when=K needs to stop the run just before it.
std::vector<std::pair<std::string, int>> system_calls(const std::vector<std::string>& command,
                                                      const std::map<std::string, std::string>& env,
                                                      const std::string& trace) {
  std::vector<std::string> args{"-f", "-qq", "-o", trace};
  args.insert(args.end(), command.begin(), command.end());
  EXPECT_EQ(test_support::run_process("/usr/bin/strace", args, with_env(env)).status, 0);
  std::vector<std::pair<std::string, int>> calls;
  std::map<std::string, int> seen;
  std::ifstream lines(trace);
  const std::regex call(R"(^(?:[0-9]+ +)?([a-z0-9_]+)\()");
  std::smatch match;
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, match, call)) {
      calls.emplace_back(match[1], ++seen[match[1]]);
    }
  }
  return calls;
}

// A save killed just before any one of its system calls leaves a configuration that reads as
// the old record or the new one, and once the next save has run, no file but the
// configuration: no temporary holding a key. For a new file, one replaced, one written in
// place (another hard link, and a shorter text, which must leave no old tail), where the
// kernel cannot make unnamed files, and where it has no RENAME_NOREPLACE either (a save killed
// between linking its temporary as the file and removing the temporary's name leaves a second
// link of the file, which the next save or `auth clear` removes); and after an `auth clear`
// instead of a save, no file at all.
TEST(CrashSafety, SlowAKillAtEverySystemCallLeavesNoTemporaryAfterTheNextSave) {
  ASSERT_TRUE(test_support::exists("/usr/bin/strace")) << "tools/install-deps test installs it";
  struct Case {
    std::string name;
    bool existing;
    bool hard_link;
    bool no_tmpfile;
    bool no_noreplace = false;  // nor RENAME_NOREPLACE (FUSE, NFS)
    bool then_clear = false;    // `auth clear` after the killed save, instead of a save
  };
  const Case cases[] = {
      {"new file", false, false, false},
      {"replaced", true, false, false},
      {"in place", true, true, false},
      {"new file, no O_TMPFILE", false, false, true},
      {"replaced, no O_TMPFILE", true, false, true},
      {"new file, no O_TMPFILE nor RENAME_NOREPLACE", false, false, true, true},
      {"new file, no O_TMPFILE nor RENAME_NOREPLACE, then a clear", false, false, true, true, true},
      {"replaced, then a clear", true, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const std::string path = dir / "client.json";
    // A sanitizer build's leak check cannot run under ptrace and would fail every traced run.
    const std::map<std::string, std::string> env{{"HOME", dir.path()},
                                                 {"ASAN_OPTIONS", "detect_leaks=0"}};
    const config::StoredConfig old_record{"https://old.example", "acct-with-a-long-old-id",
                                          "an-old-key-longer-than-the-new"};
    const auto reset = [&] {
      ::unlink(path.c_str());
      ::unlink((dir / "other-link").c_str());
      if (c.existing) {
        ASSERT_TRUE(config::write_config(path, old_record).has_value());
      }
      if (c.hard_link) {
        ASSERT_EQ(::link(path.c_str(), (dir / "other-link").c_str()), 0);
      }
    };
    std::vector<std::string> command;
    if (c.no_tmpfile) command.push_back(TERVALIN_NO_TMPFILE);
    if (c.no_noreplace) command.push_back("--no-rename-noreplace");
    command.insert(command.end(), {test_support::tervalin_binary(), "--base-url", "https://b",
                                   "auth", "import-key", "new", "--config", path});
    reset();
    const auto calls = system_calls(command, env, dir / "trace");
    ::unlink((dir / "trace").c_str());
    ASSERT_GT(calls.size(), 20u);
    std::vector<std::string> expected{"client.json"};
    if (c.hard_link) expected.push_back("other-link");
    int killed = 0;
    for (const auto& [name, nth] : calls) {
      reset();
      std::vector<std::string> args{
          "-f",        "-qq", "-o",
          "/dev/null", "-e",  "inject=" + name + ":signal=KILL:when=" + std::to_string(nth)};
      args.insert(args.end(), command.begin(), command.end());
      const auto run = test_support::run_process("/usr/bin/strace", args, with_env(env));
      if (run.status != 0) ++killed;
      const std::string at = name + " #" + std::to_string(nth);
      if (test_support::exists(path)) {
        const auto stored = config::read_config(path);
        ASSERT_TRUE(stored) << at << ": " << stored.error().message;
        ASSERT_TRUE(stored->api_key == "new" || stored->api_key == old_record.api_key) << at;
      } else {
        ASSERT_FALSE(c.existing) << at;
      }
      const std::vector<std::string> next =
          c.then_clear ? std::vector<std::string>{"auth", "clear", "--config", path}
                       : std::vector<std::string>{"auth", "import-key", "next", "--config", path};
      ASSERT_EQ(
          test_support::run_process(test_support::tervalin_binary(), next, with_env(env)).status, 0)
          << at;
      std::vector<std::string> names;
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        names.push_back(entry.path().filename());
      }
      std::sort(names.begin(), names.end());
      ASSERT_EQ(names, c.then_clear ? std::vector<std::string>{} : expected) << at;
    }
    EXPECT_GT(killed, static_cast<int>(calls.size()) / 2);
    std::printf("%s: killed before each of %zu system calls\n", c.name.c_str(), calls.size());
  }
}

}  // namespace
