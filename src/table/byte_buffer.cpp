#include "table/byte_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>

#include "error.h"
#include "table/input.h"
#include "table/pages.h"
#include "table/records.h"

namespace quenlay {

namespace {

// Per thread: a bus error is raised in the thread that touched the page.
thread_local const char* volatile current_mapped_path = nullptr;

// Where temporary files go: $TMPDIR, or /tmp.
std::string temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// An unnamed file in temporary_directory(), or a named one removed at once
// where there can be none.
int open_temporary(const std::string& name) {
  std::string where = temporary_directory();
  int fd = -1;
#ifdef O_TMPFILE
  fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string pattern = where + "/quenlay.XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) throw error::system("cannot keep a copy of '" + name + "' in", where, errno);
  return fd;
}

// A copy of `fd` to compare its file by later, or -1 where descriptors are
// scarce: thousands of runs mapped at once leave a quarter of the limit for
// the master, windows and temporary files.
int kept_descriptor(int fd) {
  rlimit open_files;
  if (::getrlimit(RLIMIT_NOFILE, &open_files) != 0) return -1;
  rlim_t below = open_files.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 20 : open_files.rlim_cur;
  below -= std::max<rlim_t>(below / 4, std::min<rlim_t>(below, 64));
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0 && static_cast<rlim_t>(copy) >= below) {
    ::close(copy);
    copy = -1;
  }
  return copy;
}

}  // namespace

file_identity identity_of(const struct stat& st) {
  file_identity id;
  id.device = static_cast<unsigned long>(st.st_dev);
  id.inode = static_cast<unsigned long>(st.st_ino);
  id.links = static_cast<unsigned long>(st.st_nlink);
  id.size = static_cast<long long>(st.st_size);
  id.seconds = static_cast<long long>(st.st_mtim.tv_sec);
  id.nanoseconds = static_cast<long long>(st.st_mtim.tv_nsec);
  id.change_seconds = static_cast<long long>(st.st_ctim.tv_sec);
  id.change_nanoseconds = static_cast<long long>(st.st_ctim.tv_nsec);
  return id;
}

bool file_identity::changed_since(const file_identity& earlier) const {
  if (device != earlier.device || inode != earlier.inode || size != earlier.size ||
      seconds != earlier.seconds || nanoseconds != earlier.nanoseconds)
    return true;
  // Renaming a file over this one, or linking it, sets the change time alone.
  return links == earlier.links && (change_seconds != earlier.change_seconds ||
                                    change_nanoseconds != earlier.change_nanoseconds);
}

std::optional<file_identity> identity_of(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity_of(st);
}

const char* mapped_path() {
  return current_mapped_path;
}

reading_file::reading_file(const byte_buffer& buffer, const char* path)
    : previous_(current_mapped_path) {
  buffer.make_current(path);
}

reading_file::~reading_file() {
  current_mapped_path = previous_;
}

void byte_buffer::clear() {
  if (mapped_ != nullptr) {
    ::munmap(const_cast<char*>(mapped_), mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
    current_mapped_path = nullptr;
  }
  forget_identity();
  if (spill_fd_ >= 0) ::close(spill_fd_);
  spill_fd_ = -1;
  spilled_ = 0;
  spill_from_ = static_cast<std::size_t>(-1);
  own_file_ = false;
  size_ = 0;
}

void byte_buffer::spill_beyond(std::size_t bytes, const std::string& name) {
  spill_from_ = bytes;
  spill_name_ = name;
}

void byte_buffer::spill() {
  if (spill_fd_ < 0) spill_fd_ = open_temporary(spill_name_);
  for (std::size_t done = 0; done < size_;) {
    ssize_t n = ::write(spill_fd_, bytes_.data() + done, size_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw error::system("cannot keep a copy of '" + spill_name_ + "' in", temporary_directory(),
                          n < 0 ? errno : ENOSPC);
    }
    done += static_cast<std::size_t>(n);
  }
  spilled_ += size_;
  size_ = 0;
}

void byte_buffer::seal() {
  if (spill_fd_ < 0) return;
  spill();
  int fd = spill_fd_;
  std::size_t size = spilled_;
  spill_fd_ = -1;
  bytes_ = growable_bytes();
  bool mapped = size > 0 && map(fd, size, false);
  ::close(fd);
  if (!mapped) throw std::bad_alloc();
  // The copy is what was read, whatever its source did since.
  forget_identity();
  own_file_ = true;
}

void byte_buffer::forget_identity() {
  if (identity_fd_ >= 0) ::close(identity_fd_);
  identity_fd_ = -1;
  identity_.reset();
}

bool byte_buffer::map(int fd, std::size_t size, bool populate) {
  clear();
  // Taken before the mapping, so that a change while it is made counts.
  std::optional<file_identity> identity = identity_of(fd);
  // Populated at once: one pass over the page tables instead of a fault
  // every few pages.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) return false;
  mapped_ = static_cast<const char*>(p);
  mapped_size_ = size;
  released_ = 0;
  identity_ = identity;
  if (identity_) identity_fd_ = kept_descriptor(fd);
  // Read ahead far, for a large file read from start to end.
  if (!populate && size >= std::size_t{1} << 20) ::madvise(p, size, MADV_SEQUENTIAL);
  return true;
}

void byte_buffer::populate() {
  if (mapped_ == nullptr) return;
  populate_pages(mapped_, mapped_size_);
  released_ = 0;
}

void byte_buffer::release_before(std::size_t offset) {
  if (mapped_ == nullptr) return;
  // The last page, part file and part padding, goes with the end.
  std::size_t end = offset >= mapped_size_ ? page_ceil(mapped_size_) : page_floor(offset);
  // A reading behind what was given back has brought its pages in again.
  if (end < released_) released_ = 0;
  if (end <= released_) return;
  give_back_pages(mapped_ + released_, end - released_);
  released_ = end;
}

void byte_buffer::release_range(std::size_t begin, std::size_t end) const {
  if (mapped_ == nullptr) return;
  end = std::min(end, mapped_size_);
  if (end > begin) give_back_pages(mapped_ + begin, end - begin);
}

void byte_buffer::populate_range(std::size_t begin, std::size_t end) const {
  if (mapped_ == nullptr) return;
  std::size_t first = page_floor(begin);
  end = std::min(end, mapped_size_);
  if (end > first) populate_pages(mapped_ + first, end - first);
}

void byte_buffer::give_back_all() {
  released_ = 0;
  release_before(mapped_size_);
  released_ = 0;
}

void byte_buffer::check_unchanged(const std::string& path) const {
  if (mapped_ == nullptr || !identity_) return;
  std::optional<file_identity> now;
  if (identity_fd_ >= 0) {
    now = identity_of(identity_fd_);
  } else {
    struct stat st;
    // Standard input, mapped where it is a file, is that file still.
    int got = path == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(expand_home(path).c_str(), &st);
    if (got == 0) now = identity_of(st);
    // A file renamed over the path since is not the one mapped, which may be as it was.
    if (now && (now->device != identity_->device || now->inode != identity_->inode)) return;
  }
  if (now && now->changed_since(*identity_)) fail_changed(path);
}

void byte_buffer::make_current(const char* path) const {
  current_mapped_path = mapped_ != nullptr ? path : nullptr;
}

char* byte_buffer::room(std::size_t n) {
  std::size_t capacity = bytes_.capacity();
  if (capacity - size_ < n) {
    if (n > std::numeric_limits<std::size_t>::max() - size_) throw std::bad_alloc();
    // By half again, so that the buffer is enlarged a logarithmic number of
    // times, but by at most a step, so that the address space beyond the
    // data stays bounded: under a limit on it, a run needs little more than
    // its own size.
    constexpr std::size_t largest_step = std::size_t{256} << 20;
    std::size_t step = std::min(capacity / 2, largest_step);
    bytes_.reserve(size_, std::max(size_ + n, capacity + step));
  }
  return bytes_.data() + size_;
}

}  // namespace quenlay
