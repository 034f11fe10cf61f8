#include "table/output_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>

#include "table/error.h"

namespace quenlay {

namespace {

const char* volatile unfinished = nullptr;

}  // namespace

const char* unfinished_output() {
  return unfinished;
}

output_file::output_file(const std::string& path) : target_(path) {
  std::string dir;
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    dir = path.substr(0, slash + 1);
  }
  // A name unlikely to be taken; O_EXCL settles the rest: a name that
  // exists, a symbolic link included, is never opened.
  std::uint64_t salt =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp_ = dir + "." + path.substr(dir.size()) + "." + std::to_string(::getpid()) + "." +
            std::to_string((salt + static_cast<std::uint64_t>(attempt)) % 1000000000) + ".tmp";
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) throw error::system("cannot create", path, errno);
  unfinished = temp_.c_str();
}

output_file::~output_file() {
  unfinished = nullptr;
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

// Handed to the kernel 64 KiB at a time: the page cache then takes small
// folios, which free memory serves sooner than the large ones a bigger
// write asks for.
void output_file::write(std::string_view data) {
  constexpr std::size_t piece = std::size_t{64} << 10;
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), std::min(data.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw error::system("cannot write", target_, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void output_file::commit() {
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw error::system("cannot write", target_, errno);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    throw error::system("cannot write", target_, errno);
  }
  committed_ = true;
}

}  // namespace quenlay
