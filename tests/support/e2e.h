// Runs the built Quenlay binary in a fresh temporary directory.
#pragma once

#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quenlay::test {

struct outcome {
  int status = -1;  // exit status, or -1 if killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

struct run_options {
  std::vector<std::string> env;           // extra NAME=value entries
  std::optional<rlim_t> file_size_limit;  // RLIMIT_FSIZE for the child, SIGXFSZ ignored
  std::optional<std::string> stdin_file;  // file to connect to standard input
  std::vector<int> inherit_fds;           // open descriptors the child keeps, same numbers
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

 private:
  std::string path_;
};

// Runs Quenlay in `dir` expecting success: silent, status 0, and master.csv
// the only file that changed or appeared (no temporary file left behind).
// Returns master.csv's content.
std::string expect_success(const workdir& dir, const std::vector<std::string>& args,
                           const run_options& options = {});

}  // namespace quenlay::test
