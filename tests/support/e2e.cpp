/*
 * Runs the Quenlay binary in a scratch directory and checks its exit, its output and the files it
 * leaves. A start forks a child, which sets up its descriptors, limits and restrictions in a fixed
 * order and then executes the program; the parent gets a handle that can signal, stop, poll or
 * wait for it. The exit status is reaped once and kept in the handle, and later calls consult it
 * before they touch the process id. Output is captured in a temporary directory apart from the
 * scratch one, so snapshots of the scratch directory show just what the program did there. The
 * expect functions build on this by comparing snapshots from before and after a run.
 */
#include "support/e2e.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quenlay::test {

namespace {

// A file that is missing or cannot be opened reads as an empty string, the same as an empty file.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp writes the name it chose over the X's in place, so the pattern is afterwards the path of
// the new directory, open to its owner alone.
std::string make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quenlay-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Fails the process's O_TMPFILE opens with EOPNOTSUPP, by a seccomp filter
// on open and openat.
bool refuse_unnamed_files() {
#if defined(__x86_64__)
  // O_TMPFILE also contains O_DIRECTORY, and the filter's test matches when any tested bit is set.
  // With both bits, ordinary opens of directories would be refused too.
  constexpr std::uint32_t tmpfile_bit = 020000000;  // O_TMPFILE without O_DIRECTORY
  static_assert((O_TMPFILE & tmpfile_bit) != 0);
  constexpr std::uint32_t arg = offsetof(seccomp_data, args);
  // Jump counts are instructions to skip, so adding or removing one means recounting them. Another
  // architecture skips 7, to ALLOW. For openat the third argument is loaded and 2 instructions are
  // skipped, to the bit test; for open the second is loaded and control falls into it. A set bit
  // skips ALLOW and reaches the errno; other calls end at ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 7),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg + 2 * 8),  // openat's flags, low half
      BPF_STMT(BPF_JMP | BPF_JA, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 0, 2),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, arg + 1 * 8),  // open's flags
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, tmpfile_bit, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The kernel takes a filter from a process without privileges only once no_new_privs is set, so
  // that call comes first. Both settings last through exec.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  return false;
#endif
}

// Hides the process's /proc/self/fd under an empty filesystem, in a mount
// namespace of its own.
bool hide_fd_directory() {
  std::string fds = "/proc/" + std::to_string(::getpid()) + "/fd";
  // The order matters: the new namespace comes first, then its mounts are made private, as
  // otherwise the tmpfs could spread back to the namespace it was copied from. The last check
  // confirms that descriptor 0 can no longer be named. The path holds the process id, which exec
  // keeps.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", fds.c_str(), "tmpfs", MS_RDONLY, "size=4k") == 0 &&
         ::access("/proc/self/fd/0", F_OK) != 0;
}

// In a forked child: the settings of `options` that need privileges or
// kernel features; false if one cannot be had.
bool restrict_child(const run_options& options) {
  using unnamed = run_options::unnamed_files;
  // Both settings come before the user changes, since mounting needs the privileges that the
  // change gives up.
  if (options.unnamed == unnamed::refused && !refuse_unnamed_files()) return false;
  if (options.unnamed == unnamed::unnameable && !hide_fd_directory()) return false;
  if (options.unprivileged && ::geteuid() == 0) {
    constexpr uid_t nobody = 65534;
    // Groups go first and the user last: once the user is no longer root, the process may not
    // change its groups. Setting the real, effective and saved ids together leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      return false;
    }
    // A clone under a home that others cannot enter, such as /root.
    if (::access(QUENLAY_BINARY, X_OK) != 0) return false;
  }
  return true;
}

// Kept apart from 127, which start() uses when the setup or the exec fails.
constexpr int cannot_restrict = 125;

}  // namespace

// The restrictions cannot be undone, so they are tried in a child that does nothing else. A child
// killed by a signal counts as a no.
bool can_apply(const run_options& options) {
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  // _exit skips the exit handlers and stream buffers copied from the test process, which would
  // otherwise run or be written twice.
  if (pid == 0) ::_exit(restrict_child(options) ? 0 : cannot_restrict);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

child::child(int pid, std::string capture_dir, std::array<int, 2> pipes)
    : pid_(pid), capture_dir_(std::move(capture_dir)), pipes_(pipes) {}

child::~child() {
  // A child that was never waited for is killed and reaped here, so a test that fails early leaves
  // no process behind. SIGKILL also ends a stopped child.
  if (!wstatus_) {
    ::kill(pid_, SIGKILL);
    int ignored = 0;
    ::waitpid(pid_, &ignored, 0);
  }
  for (int fd : pipes_) {
    if (fd >= 0) ::close(fd);
  }
  std::error_code ignored;
  fs::remove_all(capture_dir_, ignored);
}

void child::signal(int signal_number) const {
  // Once reaped, the id may belong to another process, so a kept status turns the call into
  // nothing.
  if (!wstatus_) ::kill(pid_, signal_number);
}

bool child::stop() {
  if (wstatus_) return false;
  ::kill(pid_, SIGSTOP);
  int wstatus = 0;
  // WUNTRACED makes waitpid return for a stop as well as an end, so true means that the child has
  // really stopped. If it ended first, this call has reaped it and the status must be kept for
  // wait().
  while (::waitpid(pid_, &wstatus, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFSTOPPED(wstatus)) return true;
  wstatus_ = wstatus;
  return false;
}

void child::resume() const {
  if (!wstatus_) ::kill(pid_, SIGCONT);
}

bool child::ended() {
  int wstatus = 0;
  rusage usage{};
  // With WNOHANG, wait4 returns 0 while the child runs, so the call never blocks. When it returns
  // the id, the child is reaped, and its status and peak memory are stored at once because they
  // cannot be asked for again.
  if (!wstatus_ && ::wait4(pid_, &wstatus, WNOHANG, &usage) == pid_ && !WIFSTOPPED(wstatus)) {
    wstatus_ = wstatus;
    peak_kb_ = usage.ru_maxrss;
  }
  return wstatus_.has_value();
}

outcome child::wait() {
  // Until the child closes them, at its end.
  for (std::size_t i = 0; i < pipes_.size(); ++i) {
    // Without a pipe the child wrote to the capture file itself, and opening it here would empty
    // it.
    if (pipes_[i] < 0) continue;
    std::ofstream to(capture_dir_ + (i == 0 ? "/out" : "/err"), std::ios::binary);
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(pipes_[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      to.write(buffer, n);
    }
    ::close(pipes_[i]);
    // Marks the pipe as closed, so that neither the destructor nor a second wait() uses the number
    // again.
    pipes_[i] = -1;
  }
  // Skipped when ended() or stop() has already reaped the child.
  while (!wstatus_) {
    int wstatus = 0;
    rusage usage{};
    if (::wait4(pid_, &wstatus, 0, &usage) < 0) {
      if (errno != EINTR) throw std::runtime_error("waitpid failed");
    } else if (!WIFSTOPPED(wstatus)) {
      wstatus_ = wstatus;
      peak_kb_ = usage.ru_maxrss;
    }
  }
  outcome result;
  // Exactly one of the two tells the end: an exit with 2 gives status 2 and signal 0, a SIGKILL
  // gives status -1 and signal 9.
  result.status = WIFEXITED(*wstatus_) ? WEXITSTATUS(*wstatus_) : -1;
  result.signal = WIFSIGNALED(*wstatus_) ? WTERMSIG(*wstatus_) : 0;
  result.peak_kb = peak_kb_;
  result.out = slurp(capture_dir_ + "/out");
  result.err = slurp(capture_dir_ + "/err");
  return result;
}

workdir::workdir() : path_(make_temp_dir()) {}

workdir::~workdir() {
  std::error_code ignored;
  // A test may have taken away its own write permission on the directory, without which the
  // entries could not be removed.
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
  // The link itself is looked at, so a symbolic link whose target is missing still exists.
  return fs::exists(fs::symlink_status(fs::path(path_) / name));
}

std::map<std::string, std::string> workdir::snapshot() const {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(path_)) {
    std::string rel = fs::relative(entry.path(), path_).string();
    // Directories get a marker in place of contents, so an empty one left behind also shows as a
    // difference.
    files[rel] = entry.is_directory() ? "<dir>" : slurp(entry.path());
  }
  return files;
}

std::string quenlay_binary() {
  return QUENLAY_BINARY;
}

outcome workdir::run(const std::vector<std::string>& args, const run_options& options) const {
  return start(args, options).wait();
}

child workdir::start(const std::vector<std::string>& args, const run_options& options) const {
  std::string capture = make_temp_dir();
  std::string out_path = capture + "/out";
  std::string err_path = capture + "/err";
  // A file-size limit would cut the capture files short as well: the child
  // then writes to pipes, which wait() drains into them.
  std::array<int, 2> out_pipe = {-1, -1};
  std::array<int, 2> err_pipe = {-1, -1};
  // The originals close at exec, while the copies that dup2 makes on 1 and 2 do not carry the flag
  // and stay open.
  if (options.file_size_limit &&
      (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe2 failed");
  }
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    // wait() reads standard output to its end before standard error, so what the child writes to
    // the latter meanwhile must fit in its pipe; 1 MiB is asked for.
    if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Comes before the opens, so that relative names for standard input and output are found in
    // the scratch directory.
    if (::chdir(path_.c_str()) != 0) ::_exit(127);
    // A given file is opened without O_CREAT and so must exist.
    int out = options.stdout_file ? ::open(options.stdout_file->c_str(), O_WRONLY)
              : out_pipe[1] >= 0  ? out_pipe[1]
                                  : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = err_pipe[1] >= 0 ? err_pipe[1]
                               : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
      // With the signal ignored, which exec preserves, a write past the limit fails with EFBIG and
      // does not kill the program.
      std::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{*options.file_size_limit, *options.file_size_limit};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Follows the opens, because another user could not enter the capture directory.
    if (!restrict_child(options)) ::_exit(cannot_restrict);
    // The entries point into `wrapper`, `binary` and `copies`, which must stay alive and unchanged
    // until exec.
    std::vector<char*> argv;
    std::string binary = QUENLAY_BINARY;
    std::vector<std::string> wrapper(options.wrapper);
    for (std::string& w : wrapper)
      argv.push_back(w.data());
    argv.push_back(binary.data());
    std::vector<std::string> copies(args);
    for (std::string& a : copies)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    // Last, as it may be below what this process already uses.
    if (options.address_space_limit) {
      rlimit limit{*options.address_space_limit, *options.address_space_limit};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    if (wrapper.empty()) {
      ::execv(binary.c_str(), argv.data());
    } else {
      ::execvp(wrapper[0].c_str(), argv.data());
    }
    ::_exit(127);
  }
  // The parent's write ends must go, or wait() would never see the end of the pipes.
  for (int fd : {out_pipe[1], err_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  return child(pid, capture, {out_pipe[0], err_pipe[0]});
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
    // A write may take fewer bytes than offered, so `done` moves by what was taken: 2500 bytes
    // need at least three writes.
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
  return expect_warned(dir, args, {}, options);
}

std::string warning_lines(const std::vector<std::string>& warnings) {
  std::string lines;
  for (const std::string& w : warnings)
    lines += "Quenlay: warning: " + w + "\n";
  return lines;
}

std::string expect_warned(const workdir& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& warnings, const run_options& options) {
  // master.csv is left out on both sides, as the run may create or replace it; any other file
  // added, changed or removed fails the comparison.
  auto before = dir.snapshot();
  before.erase("master.csv");
  outcome r = dir.run(args, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, warning_lines(warnings));
  auto after = dir.snapshot();
  after.erase("master.csv");
  EXPECT_EQ(after, before);
  EXPECT_TRUE(dir.exists("master.csv"));
  return dir.exists("master.csv") ? dir.read("master.csv") : "<no master.csv>";
}

void expect_diagnostic(const outcome& r, const std::vector<std::string>& fragments, int status) {
  EXPECT_EQ(r.status, status) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Quenlay: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  // Together with the line feed at the end, a count of one means that the message is a single
  // line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  for (const std::string& f : fragments)
    EXPECT_NE(r.err.find(f), std::string::npos) << "no \"" << f << "\" in: " << r.err;
}

void expect_failure(const workdir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& fragments, int status,
                    const run_options& options) {
  // With an older master in place, the comparison below also shows that a failed run leaves it as
  // it was.
  if (!dir.exists("master.csv")) dir.write("master.csv", "ID,old\n0,kept\n");
  auto before = dir.snapshot();
  expect_diagnostic(dir.run(args, options), fragments, status);
  EXPECT_EQ(dir.snapshot(), before);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

void shell(const workdir& dir, const std::string& command, const std::string& in,
           const std::string& out) {
  std::string line = command;
  // Every "IN" in the command is replaced, even inside a longer word, and then every "OUT",
  // including one that came in with `in`.
  if (!in.empty()) line = replace_all(line, "IN", in);
  if (!out.empty()) line = replace_all(line, "OUT", out);
  line = "cd '" + dir.path() + "' && " + line;
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

}  // namespace quenlay::test
