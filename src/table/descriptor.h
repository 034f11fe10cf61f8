// An open file descriptor owned and closed, and reading from one with the
// failures named by the path as typed.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>

namespace quenlay {

class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Throws the failure `verb` ("cannot read") of `path` for `errno_value`: the
// system's failure to get memory is std::bad_alloc, as every other on the
// reading path, so that the run's name comes with it (read_table).
[[noreturn]] void fail_system(const char* verb, const std::string& path, int errno_value);

// Up to `size` bytes from `fd` into `to`; 0 at the end.
std::size_t read_some(int fd, void* to, std::size_t size, const std::string& path);

}  // namespace quenlay
