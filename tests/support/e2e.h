// Runs the built Quenlay binary in a fresh temporary directory.
#pragma once

#include <sys/resource.h>

#include <map>
#include <optional>
#include <string>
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

}  // namespace quenlay::test
