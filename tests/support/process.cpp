/*
 * Starts programs with posix_spawn and connects their standard streams to the test. One path runs
 * a program to its end, polling both outputs until they close and then reaping it; another keeps a
 * process beside the test and reads its output by lines; the last discards the output and leaves
 * the reaping to a separate wait. Each child gets exactly the environment passed for it, not the
 * test's own, and that is empty for the process kept beside the test.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <unistd.h>

#include <cerrno>

namespace test_support {

namespace {

// NUL-terminated argument and environment vectors for posix_spawn, owning their text.
class SpawnVectors {
 public:
  // Puts both vectors in one array, each closed by a null. With argv0 "p", one argument "x" and
  // A=1 the array is p, x, null, A=1, null; `env_start` is 2, and the environment begins at index
  // 3.
  SpawnVectors(const std::string& argv0, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env) {
    text_.push_back(argv0);
    text_.insert(text_.end(), args.begin(), args.end());
    const std::size_t env_start = text_.size();
    for (const auto& [name, value] : env) text_.push_back(name + "=" + value);
    // Pointers are taken only once `text_` is complete, since growing it could move the strings.
    for (std::size_t k = 0; k < text_.size(); ++k) {
      if (k == env_start) argv_.push_back(nullptr);
      argv_.push_back(text_[k].data());
    }
    // With an empty environment the loop never reaches `env_start`, so the null that ends the
    // arguments is added here.
    if (env_start == text_.size()) argv_.push_back(nullptr);
    argv_.push_back(nullptr);
    // Taken after the last push_back, which could have moved the array.
    env_ = argv_.data() + env_start + 1;
  }
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return env_; }

 private:
  std::vector<std::string> text_;
  std::vector<char*> argv_;
  char** env_ = nullptr;
};

// A pseudo-terminal in raw mode, so that the bytes read from its master side are exactly the
// bytes the child wrote (no "\r\n" for "\n"). Both sides, or -1 on failure.
bool open_terminal(int& master, int& slave) {
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return false;
  const char* name = ::ptsname(master);
  if (name == nullptr) return false;
  slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return false;
  termios mode{};
  if (::tcgetattr(slave, &mode) != 0) return false;
  ::cfmakeraw(&mode);
  return ::tcsetattr(slave, TCSANOW, &mode) == 0;
}

// The read side and the write side of one output stream of the child: a pipe or a terminal.
bool open_output(bool terminal, int (&fds)[2]) {
  if (terminal) return open_terminal(fds[0], fds[1]);
  return ::pipe2(fds, O_CLOEXEC) == 0;
}

}  // namespace

std::string tervalin_binary() {
  return TERVALIN_BINARY;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (!open_output(options.stdout_terminal, out_pipe) ||
      !open_output(options.stderr_terminal, err_pipe)) {
    return {};
  }
  int broken[2] = {-1, -1};
  if (options.broken_pipe_stdout) {
    if (::pipe2(broken, O_CLOEXEC) != 0) return {};
    ::close(broken[0]);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The first option that is set wins, in the order broken pipe, closed, file. In those three
  // cases the child gets no copy of the output pipe, so `result.out` stays empty.
  if (options.broken_pipe_stdout) {
    // The copy made by dup2 survives the exec, while the original descriptors are close-on-exec
    // and vanish from the child.
    posix_spawn_file_actions_adddup2(&actions, broken[1], 1);
  } else if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else if (options.stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // File actions run in the order added, so a relative `stdout_path` is resolved against the
  // test's directory and not against `cwd`.
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  SpawnVectors vectors(options.argv0.value_or(program), args, options.env);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the read sides would never report the end of the
  // output.
  if (broken[1] >= 0) ::close(broken[1]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ProcessResult result;
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    result.err = "spawn failed";
    return result;
  }
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  timespec start{};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  bool killed = false;
  while (open_count > 0) {
    // Wakes at least every 200 ms, so that the timeout is checked even when the child is silent.
    const int ready = ::poll(fds, 2, 200);
    if (ready < 0 && errno != EINTR) break;
    for (int k = 0; k < 2; ++k) {
      // A finished stream has descriptor -1, which poll() ignores.
      if (fds[k].fd < 0 || (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[k].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[k]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        // A read error counts as the end as well: a terminal's master side fails instead of
        // returning 0 once the child's side is closed.
        fds[k].fd = -1;
        --open_count;
      }
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds, so the kill comes when the difference reaches one more than the
    // limit, 61 for a limit of 60. The loop then goes on until the streams close, and a child
    // killed this way yields 128 + 9 = 137.
    if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace test_support

namespace test_support {

// Pipes standard output alone; input and error output are shared with the test. If the program
// cannot be started, `pid_` stays -1 and read_line() meets the end of the pipe at once.
BackgroundProcess::BackgroundProcess(const std::string& program,
                                     const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  SpawnVectors vectors(program, args, {});
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp()) ==
      0) {
    pid_ = pid;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
}

BackgroundProcess::~BackgroundProcess() {
  // The check matters because kill() with -1 would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void BackgroundProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Keeps the destructor and signal() away from a process id that the kernel may give to another
  // process after the reaping.
  pid_ = -1;
}

void BackgroundProcess::signal(int number) const {
  if (pid_ > 0) ::kill(pid_, number);
}

std::string BackgroundProcess::read_line() {
  for (;;) {
    // One read can bring several lines, so the buffer is searched first. From "a\nb\nc" two calls
    // return "a" and "b", and "c" waits for its line feed.
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd fd{out_, POLLIN, 0};
    // The 60 seconds start anew with each piece of output. An unfinished last line is not returned
    // but stays in `pending_`.
    if (::poll(&fd, 1, 60000) <= 0) return "";
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return "";
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace test_support

namespace test_support {

int spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into `argv_text`, which must be complete by now and live until the spawn;
  // the same holds for `env_text` below.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child is not waited for here, so it remains a zombie after its exit until wait_for()
  // collects it.
  return spawned == 0 ? pid : -1;
}

int wait_for(int pid) {
  int status = 0;
  // Reaps the process, so a second call for the same id finds no such child and returns -1. An
  // exit with 3 gives 3, and an end by SIGTERM gives 128 + 15 = 143.
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace test_support
