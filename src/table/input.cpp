#include "table/input.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "table/error.h"

namespace quenlay {

namespace {

enum class packing { none, gzip, bzip2, xz, zip };

bool ends_with_ignoring_case(const std::string& s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

packing packing_of(const std::string& path) {
  if (ends_with_ignoring_case(path, ".gz")) return packing::gzip;
  if (ends_with_ignoring_case(path, ".bz2")) return packing::bzip2;
  if (ends_with_ignoring_case(path, ".xz")) return packing::xz;
  if (ends_with_ignoring_case(path, ".zip")) return packing::zip;
  return packing::none;
}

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

file_descriptor open_for_reading(const std::string& real_path, const std::string& path) {
  int fd = ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw error::system("cannot open", path, errno);
  file_descriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw error::system("cannot read", path, EISDIR);
  }
  return file;
}

// Reads to the end of `fd`, growing `into` as needed.
template <typename Read>
void read_all(byte_buffer& into, std::size_t expected, Read read) {
  std::size_t chunk = std::max<std::size_t>(expected + 1, 64 * 1024);
  for (;;) {
    if (into.room_size() == 0) chunk = std::max(chunk, into.size());
    char* room = into.room(chunk);
    std::size_t n = read(room, into.room_size());
    if (n == 0) break;
    into.commit(n);
  }
}

void read_plain(const std::string& real_path, const std::string& path, byte_buffer& into) {
  file_descriptor file = open_for_reading(real_path, path);
  struct stat st;
  std::size_t size = 0;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<std::size_t>(st.st_size);
  }
  // A regular file takes one read; a pipe or a growing file takes more.
  read_all(into, size, [&](char* to, std::size_t room) -> std::size_t {
    for (;;) {
      ssize_t n = ::read(file.get(), to, room);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) throw error::system("cannot read", path, errno);
    }
  });
}

struct archive_closer {
  void operator()(archive* a) const { archive_read_free(a); }
};

[[noreturn]] void fail_archive(archive* a, const std::string& path) {
  const char* why = archive_error_string(a);
  throw error::in_file(
      path, std::string("cannot decompress: ") + (why != nullptr && *why != '\0' ? why : "the data is corrupt or cut short"));
}

// Appends the data of the archive's current entry to `into`.
void read_entry(archive* a, const std::string& path, byte_buffer& into) {
  read_all(into, 0, [&](char* to, std::size_t room) -> std::size_t {
    la_ssize_t n = archive_read_data(a, to, room);
    if (n < 0) fail_archive(a, path);
    return static_cast<std::size_t>(n);
  });
}

void read_packed(const std::string& real_path, const std::string& path, packing kind,
                 byte_buffer& into) {
  file_descriptor file = open_for_reading(real_path, path);
  std::unique_ptr<archive, archive_closer> owner(archive_read_new());
  archive* a = owner.get();
  if (a == nullptr) throw error::in_file(path, "cannot decompress: out of memory");
  if (kind == packing::zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_all(a);
    archive_read_support_format_raw(a);
  }
  if (archive_read_open_fd(a, file.get(), 64 * 1024) != ARCHIVE_OK) fail_archive(a, path);

  archive_entry* entry = nullptr;
  if (kind != packing::zip) {
    if (archive_read_next_header(a, &entry) != ARCHIVE_OK) fail_archive(a, path);
    // libarchive passes unknown data through untouched; the ending promised a format.
    int expected = kind == packing::gzip    ? ARCHIVE_FILTER_GZIP
                   : kind == packing::bzip2 ? ARCHIVE_FILTER_BZIP2
                                            : ARCHIVE_FILTER_XZ;
    if (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != expected) {
      const char* name = kind == packing::gzip ? "gzip" : kind == packing::bzip2 ? "bzip2" : "xz";
      throw error::in_file(path, std::string("cannot decompress: not ") + name + " data");
    }
    read_entry(a, path, into);
    return;
  }

  std::size_t files = 0;
  for (;;) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_archive(a, path);
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (++files == 1) read_entry(a, path, into);
  }
  if (files != 1) {
    throw error::in_file(
        path, "a zip archive must hold exactly one file, this one holds " + std::to_string(files));
  }
}

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  const char* home = nullptr;
  if (user.empty()) {
    home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      const passwd* pw = ::getpwuid(::getuid());
      home = pw != nullptr ? pw->pw_dir : nullptr;
    }
  } else {
    const passwd* pw = ::getpwnam(user.c_str());
    home = pw != nullptr ? pw->pw_dir : nullptr;
  }
  if (home == nullptr) return path;
  return home + rest;
}

char* byte_buffer::room(std::size_t n) {
  if (capacity_ - size_ < n) {
    std::size_t capacity = std::max(size_ + n, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> bytes(new char[capacity]);
    if (size_ != 0) std::memcpy(bytes.get(), bytes_.get(), size_);
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  return bytes_.get() + size_;
}

void read_input(const std::string& path, byte_buffer& into) {
  into.clear();
  std::string real_path = expand_home(path);
  packing kind = packing_of(path);
  if (kind == packing::none) {
    read_plain(real_path, path, into);
  } else {
    read_packed(real_path, path, kind, into);
  }
}

}  // namespace quenlay
