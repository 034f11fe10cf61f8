#include "table/file_window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"
#include "table/input.h"
#include "table/records.h"

namespace quenlay {

namespace {

file_descriptor open_regular(const std::string& path) {
  int fd = ::open(expand_home(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_system("cannot open", path, errno);
  return file_descriptor(fd);
}

}  // namespace

file_window::file_window(const std::string& path)
    : file_(std::in_place, open_regular(path)), path_(path) {
  struct stat st;
  if (::fstat(file_->get(), &st) != 0) fail_system("cannot read", path_, errno);
  if (S_ISDIR(st.st_mode)) throw error::system("cannot read", path_, EISDIR);
  file_size_ = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (S_ISREG(st.st_mode)) identity_ = identity_of(st);
  end_ = file_size_;
  // The kernel reads ahead further for a file read front to back.
  ::posix_fadvise(file_->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

void file_window::check_unchanged() const {
  // The open file, not its path: a file renamed over the path is not the one read.
  std::optional<file_identity> now;
  if (file_ && identity_) now = identity_of(file_->get());
  if (now && now->changed_since(*identity_)) fail_changed(path_);
}

void file_window::close() {
  check_unchanged();
  file_.reset();
  buffer_.release();
  offset_ = end_;
  size_ = filled_ = 0;
}

bool file_window::ends_in_line_feed() const {
  if (end_ == 0) return false;
  char last = 0;
  ssize_t got;
  do {
    got = ::pread(file_->get(), &last, 1, static_cast<off_t>(end_ - 1));
  } while (got < 0 && errno == EINTR);
  if (got < 0) fail_system("cannot read", path_, errno);
  return got == 1 && last == '\n';
}

void file_window::read_more(std::size_t room) {
  std::uint64_t at = offset_ + filled_;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, end_ - at));
  while (n != 0) {
    ssize_t got = ::pread(file_->get(), buffer_.data() + filled_, n, static_cast<off_t>(at));
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_system("cannot read", path_, errno);
    }
    // A file that shrank ends where reading meets its end.
    if (got == 0) {
      end_ = at;
      return;
    }
    filled_ += static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
}

void file_window::move_to(std::uint64_t from, std::size_t least) {
  // The bytes read from `from` on are kept; a window that starts elsewhere is read anew.
  if (from >= offset_ && from <= offset_ + filled_) {
    std::size_t skip = static_cast<std::size_t>(from - offset_);
    filled_ -= skip;
    if (skip != 0 && filled_ != 0) std::memmove(buffer_.data(), buffer_.data() + skip, filled_);
  } else {
    filled_ = 0;
  }
  offset_ = from;
  size_ = 0;
  std::uint64_t left = from < end_ ? end_ - from : 0;
  least = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(least, 1), left));
  // Room for a line past `least`, so that one read mostly ends the window.
  std::size_t room = least + least / 8 + 4096;
  for (;;) {
    if (least != 0 && filled_ >= least) {
      const void* lf = ::memrchr(buffer_.data() + least - 1, '\n', filled_ - (least - 1));
      if (lf != nullptr) {
        size_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.data()) + 1;
        return;
      }
    }
    if (offset_ + filled_ >= end_) {
      size_ = filled_;
      return;
    }
    // No line feed yet past `least`: a longer line, read on in more room.
    if (filled_ == buffer_.capacity()) room = std::max(room, 2 * buffer_.capacity());
    buffer_.reserve(filled_, room);
    read_more(buffer_.capacity() - filled_);
  }
}

}  // namespace quenlay
