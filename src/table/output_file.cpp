#include "table/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <limits>

#include "error.h"

namespace quenlay {

namespace {

const char* volatile unfinished = nullptr;
// Where the commit stands, for a signal handler on any thread.
enum commit_state : int { not_committing, renaming, in_place };
std::atomic<int> commit_stage{not_committing};
static_assert(std::atomic<int>::is_always_lock_free);

// Holds catchable signals back while a name is given to the file or taken
// from it and `unfinished` is made to match, so that an interrupt handler
// never sees a name that is not the file's, nor misses one that is.
class signals_held {
 public:
  signals_held() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~signals_held() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  signals_held(const signals_held&) = delete;
  signals_held& operator=(const signals_held&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

const char* unfinished_output() {
  return unfinished;
}

bool output_in_place() {
  // The committing thread holds every signal, so this is another thread:
  // its rename decides.
  while (commit_stage.load() == renaming) {
    timespec pause{0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  return commit_stage.load() == in_place;
}

output_file::output_file(const std::string& path) : target_(path) {
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir_ = path.substr(0, slash + 1);
  }
  salt_ = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // A replaced master keeps its permission bits, as an edited file does. A
  // symbolic link is replaced, not followed, so it has none to pass on. The
  // file is created with no more than those bits, so that its content is
  // never more widely readable than the old one's while it is written.
  mode_t mode = 0666;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    kept_mode_ = st.st_mode & 07777;
    mode = st.st_mode & 0777;
  }
  if (!open_unnamed(mode)) open_named(mode);
}

// An unnamed file in the target's directory; false where there can be none:
// a filesystem without them, or no /proc to name it through when complete.
// Whatever the refusal, the named file then tried gives its own reason if
// it fails too, as it would with no unnamed files at all.
bool output_file::open_unnamed(mode_t mode) {
#ifdef O_TMPFILE
  int fd = ::open(dir_.empty() ? "." : dir_.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  struct stat by_link, by_fd;
  if (::stat(link.c_str(), &by_link) != 0 || ::fstat(fd, &by_fd) != 0 ||
      by_link.st_dev != by_fd.st_dev || by_link.st_ino != by_fd.st_ino) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  fd_link_ = std::move(link);
  return true;
#else
  (void)mode;
  return false;
#endif
}

void output_file::open_named(mode_t mode) {
  // A name unlikely to be taken; O_EXCL settles the rest: a name that
  // exists, a symbolic link included, is never opened.
  int reason = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(attempt);
    signals_held held;
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      unfinished = temp_.c_str();
      return;
    }
    reason = errno;
    if (reason != EEXIST) break;
  }
  throw error::system("cannot create", target_, reason);
}

// Gives the complete unnamed file a temporary name beside the target: it
// cannot be renamed over the target without one.
void output_file::name_unnamed() {
  int reason = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temp_name(attempt);
    if (::linkat(AT_FDCWD, fd_link_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_ = std::move(name);
      unfinished = temp_.c_str();
      return;
    }
    reason = errno;
    if (reason != EEXIST) break;
  }
  throw error::system("cannot write", target_, reason);
}

std::string output_file::temp_name(int attempt) const {
  return dir_ + "." + target_.substr(dir_.size()) + "." + std::to_string(::getpid()) + "." +
         std::to_string((salt_ + static_cast<std::uint64_t>(attempt)) % 1000000000) + ".tmp";
}

output_file::~output_file() {
  // An unnamed file goes with its descriptor.
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !temp_.empty()) {
    signals_held held;
    ::unlink(temp_.c_str());
    unfinished = nullptr;
  }
}

// Handed to the kernel 64 KiB at a time: the page cache then takes small
// folios, which free memory serves sooner than the large ones a bigger
// write asks for.
void output_file::write(std::string_view data, bool whole) {
  std::size_t piece = whole ? data.size() : std::size_t{64} << 10;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), std::min(data.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error::system("cannot write", target_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    written_ += static_cast<std::uint64_t>(n);
  }
}

std::uint64_t bytes_to_set_aside(std::uint64_t estimate, std::uint64_t bound,
                                 std::uint64_t free_bytes) {
  std::uint64_t margin = std::max(free_bytes / 20, std::uint64_t{64} << 20);
  if (free_bytes <= margin) return 0;
  return std::min({estimate, bound, free_bytes - margin});
}

void output_file::reserve(std::uint64_t estimate, std::uint64_t bound) {
  // Room that the filesystem cannot say it has is not asked for.
  struct statvfs fs;
  if (::fstatvfs(fd_, &fs) != 0) return;
  std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
  std::uint64_t bytes = bytes_to_set_aside(estimate, bound, free_bytes);
  if (bytes == 0 ||
      bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - written_)
    return;
  // Marked before the call: one that fails for want of room may still have
  // made the file longer. Without room or the call, the writes allocate as
  // they go.
  reserved_ = std::max(reserved_, written_ + bytes);
  (void)::fallocate(fd_, 0, static_cast<off_t>(written_), static_cast<off_t>(bytes));
}

void output_file::commit() {
  // The blocks set aside beyond what was written go back.
  if (reserved_ > written_ && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0) {
    throw error::system("cannot write", target_, errno);
  }
  // After the last write, which would clear set-user-ID and set-group-ID
  // bits in a process without the privilege to keep them.
  if (kept_mode_ && ::fchmod(fd_, *kept_mode_) != 0) {
    throw error::system("cannot write", target_, errno);
  }
  // From the file's naming to its rename an interrupt waits, rather than
  // strand the file under its temporary name; one held past the rename
  // finds the master in place.
  signals_held held;
  commit_stage = renaming;
  try {
    if (!fd_link_.empty()) name_unnamed();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw error::system("cannot write", target_, errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw error::system("cannot write", target_, errno);
    }
  } catch (...) {
    commit_stage = not_committing;
    throw;
  }
  committed_ = true;
  unfinished = nullptr;
  commit_stage = in_place;
}

}  // namespace quenlay
