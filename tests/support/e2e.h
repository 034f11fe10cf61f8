// Runs the built Quenlay binary in a fresh temporary directory.
#pragma once

#include <sys/resource.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/runs.h"

namespace quenlay::test {

struct outcome {
  int status = -1;   // exit status, or -1 if killed by a signal
  std::string out;   // standard output
  std::string err;   // standard error
  int signal = 0;    // the signal that killed it, or 0
  long peak_kb = 0;  // its peak resident memory, in KiB
};

struct run_options {
  std::vector<std::string> env;            // extra NAME=value entries
  std::optional<rlim_t> file_size_limit;   // RLIMIT_FSIZE for the child, SIGXFSZ ignored
  std::optional<std::string> stdin_file;   // file to connect to standard input
  std::optional<std::string> stdout_file;  // file to write standard output to, not captured
  std::vector<int> inherit_fds;            // open descriptors the child keeps, same numbers
  // RLIMIT_AS for the child, set just before it starts the binary.
  std::optional<rlim_t> address_space_limit;
  // As root, the child runs as user and group 65534 without supplementary
  // groups, so that file permissions apply to it.
  bool unprivileged = false;
  // Keeps the child from writing through unnamed files, so that it takes
  // the named temporary file: `refused` fails its O_TMPFILE opens with
  // EOPNOTSUPP, as a filesystem without them does; `unnameable` hides its
  // /proc/self/fd, through which such a file is named.
  enum class unnamed_files { allowed, refused, unnameable };
  unnamed_files unnamed = unnamed_files::allowed;
  // A command that runs the binary, which follows it with its arguments
  // (such as strace and its options); found on PATH.
  std::vector<std::string> wrapper;
};

// The path of the Quenlay binary under test.
std::string quenlay_binary();

// Whether a child can be given `options`' `unprivileged` and `unnamed`
// settings here; a child that cannot be given them exits with status 125.
bool can_apply(const run_options& options);

// A started Quenlay process. Destroyed before wait(), it is killed and
// reaped, so that a failed test leaves no process behind.
class child {
 public:
  // `pipes`: the read ends of the child's standard output and error when
  // they are pipes, copied into the capture directory as they are drained.
  child(int pid, std::string capture_dir, std::array<int, 2> pipes = {-1, -1});
  ~child();
  child(const child&) = delete;
  child& operator=(const child&) = delete;

  int pid() const { return pid_; }
  void signal(int signal_number) const;
  // Stops the process and waits until it is stopped; false if it ended
  // first. resume() lets it go on.
  bool stop();
  void resume() const;
  // Whether the process has ended; it is then reaped, and wait() returns at once.
  bool ended();
  outcome wait();

 private:
  int pid_;
  std::string capture_dir_;
  std::array<int, 2> pipes_;
  std::optional<int> wstatus_;  // once reaped
  long peak_kb_ = 0;            // its peak resident memory, once reaped
};

// A pipe that a thread fills with `data` and then closes, read by whoever
// opens path() ("/dev/fd/N" of the read end). The read end is close-on-exec
// unless passed in run_options::inherit_fds.
class pipe_source {
 public:
  explicit pipe_source(std::string data);
  ~pipe_source();
  pipe_source(const pipe_source&) = delete;
  pipe_source& operator=(const pipe_source&) = delete;

  int read_fd() const { return read_fd_; }
  std::string path() const { return "/dev/fd/" + std::to_string(read_fd_); }

 private:
  int read_fd_ = -1;
  std::thread writer_;
};

// A temporary directory, removed with everything in it on destruction.
class workdir {
 public:
  workdir();
  ~workdir();
  workdir(const workdir&) = delete;
  workdir& operator=(const workdir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to `name` (relative; parent directories are created).
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Every file below the directory, by relative path, with its content;
  // directories appear with the content "<dir>".
  std::map<std::string, std::string> snapshot() const;

  // Runs Quenlay with `args` in this directory.
  outcome run(const std::vector<std::string>& args, const run_options& options = {}) const;
  // Starts Quenlay with `args` in this directory, without waiting for it.
  child start(const std::vector<std::string>& args, const run_options& options = {}) const;

 private:
  std::string path_;
};

// Runs Quenlay in `dir` expecting success: silent, status 0, and master.csv
// the only file that changed or appeared (no temporary file left behind).
// Returns master.csv's content.
std::string expect_success(const workdir& dir, const std::vector<std::string>& args,
                           const run_options& options = {});

// expect_success, but for standard error, which holds a line
// "Quenlay: warning: <w>" for each of `warnings`, in order.
std::string expect_warned(const workdir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& warnings,
                          const run_options& options = {});

// The lines "Quenlay: warning: <w>" of `warnings`, as standard error shows them.
std::string warning_lines(const std::vector<std::string>& warnings);

// A failed run's output: `status`, nothing on standard output, and one line
// "Quenlay: ..." on standard error that holds every fragment.
void expect_diagnostic(const outcome& r, const std::vector<std::string>& fragments, int status = 1);

// Runs Quenlay in `dir` expecting failure: expect_diagnostic, and the
// directory exactly as it was, including a master.csv from an earlier run
// (one is written first where there is none).
void expect_failure(const workdir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& fragments, int status = 1,
                    const run_options& options = {});

// Runs a shell command in `dir`; "IN" and "OUT" in it stand for `in` and
// `out` where those are given.
void shell(const workdir& dir, const std::string& command, const std::string& in = "",
           const std::string& out = "");

// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to);

}  // namespace quenlay::test
