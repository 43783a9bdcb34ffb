// Times commands in turn, round after round, so that both sides of a comparison see the same
// machine: back-to-back batches drift on a shared virtual machine by more than the
// differences measured. Prints the median wall time of each command in milliseconds.
//
//   interleave ROUNDS -- command one args -- command two args ...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: interleave ROUNDS -- COMMAND... [-- COMMAND...]\n");
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands;
  for (int k = 2; k < argc; ++k) {
    if (std::string(argv[k]) == "--") {
      commands.emplace_back();
    } else if (!commands.empty()) {
      commands.back().push_back(argv[k]);
    }
  }
  for (auto& command : commands) command.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::vector<double>> times(commands.size());
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < commands.size(); ++k) {
      timespec start{};
      timespec end{};
      clock_gettime(CLOCK_MONOTONIC, &start);
      pid_t pid = -1;
      if (posix_spawnp(&pid, commands[k][0], &actions, nullptr, commands[k].data(), environ) != 0) {
        std::fprintf(stderr, "interleave: cannot start %s\n", commands[k][0]);
        return 1;
      }
      int status = 0;
      waitpid(pid, &status, 0);
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "interleave: %s failed\n", commands[k][0]);
        return 1;
      }
      times[k].push_back(static_cast<double>(end.tv_sec - start.tv_sec) * 1e3 +
                         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e6);
    }
  }
  for (auto& series : times) {
    std::sort(series.begin(), series.end());
    std::printf("%.3f\n", series[series.size() / 2]);
  }
  return 0;
}
