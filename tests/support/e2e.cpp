#include "support/e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quenlay::test {

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quenlay-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

}  // namespace

workdir::workdir() : path_(make_temp_dir()) {}

workdir::~workdir() {
  std::error_code ignored;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(path_, ignored);
}

void workdir::write(const std::string& name, const std::string& content) const {
  fs::path p = fs::path(path_) / name;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string workdir::read(const std::string& name) const {
  return slurp(fs::path(path_) / name);
}

bool workdir::exists(const std::string& name) const {
  return fs::exists(fs::symlink_status(fs::path(path_) / name));
}

std::map<std::string, std::string> workdir::snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    std::string rel = fs::relative(entry.path(), path_).string();
    files[rel] = entry.is_directory() ? "<dir>" : slurp(entry.path());
  }
  return files;
}

outcome workdir::run(const std::vector<std::string>& args, const run_options& options) const {
  std::string capture = make_temp_dir();
  std::string out_path = capture + "/out";
  std::string err_path = capture + "/err";
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (::chdir(path_.c_str()) != 0) ::_exit(127);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open(options.stdin_file ? options.stdin_file->c_str() : "/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (int fd : options.inherit_fds)
      ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) & ~FD_CLOEXEC);
    for (const std::string& e : options.env)
      ::putenv(const_cast<char*>(e.c_str()));
    if (options.file_size_limit) {
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<char*> argv;
    std::string binary = QUENLAY_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(binary.c_str(), argv.data());
    ::_exit(127);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  outcome result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  std::error_code ignored;
  fs::remove_all(capture, ignored);
  return result;
}

pipe_source::pipe_source(std::string data) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  read_fd_ = fds[0];
  int write_fd = fds[1];
  writer_ = std::thread([write_fd, data = std::move(data)] {
    // A reader that gives up early makes write() fail with EPIPE; the signal
    // stays blocked in this thread so that it cannot end the test process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // Small writes, so that the reader sees many short reads.
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n =
          ::write(write_fd, data.data() + done, std::min<std::size_t>(1000, data.size() - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(write_fd);
  });
}

pipe_source::~pipe_source() {
  // Closing the read end first releases a writer still blocked on a full pipe.
  ::close(read_fd_);
  writer_.join();
}

std::string expect_success(const workdir& dir, const std::vector<std::string>& args,
                           const run_options& options) {
  auto before = dir.snapshot();
  before.erase("master.csv");
  outcome r = dir.run(args, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  auto after = dir.snapshot();
  after.erase("master.csv");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(dir.exists("master.csv"));
  return dir.exists("master.csv") ? dir.read("master.csv") : "<no master.csv>";
}

}  // namespace quenlay::test
