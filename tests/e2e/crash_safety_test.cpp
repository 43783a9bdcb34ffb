// The configuration file survives a process killed at any moment and concurrent saves.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "config.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(CrashSafety, KilledImportLeavesTheOldOrTheNewKey) {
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

TEST(CrashSafety, TwentyConcurrentSavesLeaveAReadableFile) {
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

}  // namespace
