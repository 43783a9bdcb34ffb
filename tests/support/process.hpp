// Running the built programs: a command to its end with its output, or a service beside the test.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128 + signal number
};

struct ProcessOptions {
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::string> argv0;        // defaults to the program path
  std::optional<std::string> stdout_path;  // redirect stdout to this file instead of a pipe
  bool close_stdout = false;               // start the child with stdout closed
  bool broken_pipe_stdout = false;         // stdout is a pipe nobody reads from
  bool stdout_terminal = false;            // stdout is a pseudo-terminal (raw mode) instead
  bool stderr_terminal = false;            // stderr is a pseudo-terminal (raw mode) instead
  int timeout_seconds = 60;
  std::optional<std::string> cwd;  // working directory of the child
};

// Runs `program` with `args` and collects its output; kills it after the timeout.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The built tervalin binary.
std::string tervalin_binary();

}  // namespace test_support

namespace test_support {

// A program running beside the test (a stand-in service), killed and reaped on destruction.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of its standard output, without the line feed ("" at its end, or when no
  // line came within 60 seconds).
  std::string read_line();
  // Kills the process with SIGKILL, as a crash or a power cut would end it, and reaps it.
  void kill_now();
  // Sends the process a signal (SIGSTOP and SIGCONT to pause and resume it).
  void signal(int number) const;

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

}  // namespace test_support

namespace test_support {

// Starts `program` with its output discarded and returns its process id (-1 on failure).
int spawn_quiet(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env);

// Waits for a process started by spawn_quiet; its exit status, or 128 + signal number.
int wait_for(int pid);

}  // namespace test_support
