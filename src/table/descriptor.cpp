/*
 * Turns failed system calls on a path into exceptions, and reads from a descriptor with one
 * successful call, starting over when a signal interrupts it first.
 */
#include "table/descriptor.h"

#include <cerrno>
#include <new>

#include "error.h"

namespace quenlay {

void fail_system(const char* verb, const std::string& path, int errno_value) {
  if (errno_value == ENOMEM) throw std::bad_alloc();
  throw error::system(verb, path, errno_value);
}

std::size_t read_some(int fd, void* to, std::size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, to, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail_system("cannot read", path, errno);
  }
}

}  // namespace quenlay
