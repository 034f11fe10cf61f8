#include "table/input.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "table/archive_library.h"

namespace quenlay {

namespace {

// Per thread: a bus error is raised in the thread that touched the page.
thread_local const char* volatile current_mapped_path = nullptr;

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

// The system's failure to get memory is std::bad_alloc, as every other on
// the reading path, so that the run's name comes with it (read_table).
[[noreturn]] void fail_system(const char* verb, const std::string& path, int errno_value) {
  if (errno_value == ENOMEM) throw std::bad_alloc();
  throw error::system(verb, path, errno_value);
}

// "-" is standard input, through a descriptor of its own to close.
file_descriptor open_for_reading(const std::string& real_path, const std::string& path) {
  int fd = path == "-" ? ::fcntl(0, F_DUPFD_CLOEXEC, 0)
                       : ::open(real_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_system("cannot open", path, errno);
  file_descriptor file(fd);
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    throw error::system("cannot read", path, EISDIR);
  }
  return file;
}

// Up to `size` bytes from `fd` into `to`; 0 at the end.
std::size_t read_some(int fd, void* to, std::size_t size, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, to, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail_system("cannot read", path, errno);
  }
}

// Calls `read` for more bytes until it gives none, into all the room that
// `into` has, which grows (as the buffer decides) only once it is full. A
// known size takes one read, and one more into the byte left to see the end.
template <typename Read>
void read_all(byte_buffer& into, std::size_t expected, Read read) {
  std::size_t want = std::max<std::size_t>(expected + 1, 64 * 1024);
  for (;;) {
    char* room = into.room(want);
    std::size_t n = read(room, into.room_size());
    if (n == 0) break;
    into.commit(n);
    want = 1;
  }
}

void read_plain(const std::string& real_path, const std::string& path, byte_buffer& into,
                bool populate, std::size_t read_below) {
  file_descriptor file = open_for_reading(real_path, path);
  struct stat st;
  std::size_t size = 0;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    size = static_cast<std::size_t>(st.st_size);
  }
  // Standard input is read from where it stands, which a mapping would not.
  bool at_start = path != "-" || ::lseek(file.get(), 0, SEEK_CUR) == 0;
  if (size >= std::max<std::size_t>(read_below, 1) && at_start &&
      into.map(file.get(), size, populate)) {
    current_mapped_path = path.c_str();
    return;
  }
  // A regular file takes one read; a pipe or a growing file takes more.
  read_all(into, size, [&](char* to, std::size_t room) -> std::size_t {
    return read_some(file.get(), to, room, path);
  });
}

// The compressed bytes of a gzip file, read in chunks into a z_stream's input.
class gzip_input {
 public:
  gzip_input(int fd, const std::string& path, z_stream& z) : fd_(fd), path_(path), z_(z) {}

  // At least `n` unconsumed bytes (n <= the chunk's size), unless the file
  // ends first; false then.
  bool ensure(std::size_t n) {
    if (z_.avail_in >= n) return true;
    if (ended_) return false;
    // What is left moves to the front, so that a peek can span two reads.
    if (z_.avail_in != 0) std::memmove(chunk_.data(), z_.next_in, z_.avail_in);
    std::size_t have = z_.avail_in;
    while (have < n) {
      std::size_t got = read_some(fd_, chunk_.data() + have, chunk_.size() - have, path_);
      if (got == 0) {
        ended_ = true;
        break;
      }
      have += got;
    }
    z_.next_in = chunk_.data();
    z_.avail_in = static_cast<uInt>(have);
    return have >= n;
  }

  // True if every byte left is zero; consumes them.
  bool only_zeros_remain() {
    while (ensure(1)) {
      Bytef* end = z_.next_in + z_.avail_in;
      if (std::find_if(z_.next_in, end, [](Bytef c) { return c != 0; }) != end) return false;
      z_.next_in = end;
      z_.avail_in = 0;
    }
    return true;
  }

 private:
  int fd_;
  const std::string& path_;
  z_stream& z_;
  std::vector<unsigned char> chunk_ = std::vector<unsigned char>(256 * 1024);
  bool ended_ = false;
};

// gzip goes through zlib, which checks every member's checksum and length;
// libarchive's gzip reader does not, and would pass damaged data on.
void read_gzip(const std::string& real_path, const std::string& path, byte_buffer& into) {
  file_descriptor file = open_for_reading(real_path, path);
  z_stream z{};
  int status = inflateInit2(&z, 15 + 16);
  if (status == Z_MEM_ERROR) throw std::bad_alloc();
  if (status != Z_OK) {
    throw error::in_file(path, std::string("cannot decompress: ") +
                                   (z.msg != nullptr ? z.msg : "zlib cannot start"));
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> closer(&z, inflateEnd);
  auto fail = [&](const char* why) -> void {
    throw error::in_file(path, std::string("cannot decompress: ") + why);
  };
  gzip_input input(file.get(), path, z);
  bool in_member = false;  // a member has started and not yet ended
  bool any_member = false;
  bool output_full = false;  // the last inflate stopped for room, not for input
  for (;;) {
    if (!in_member) {
      if (!input.ensure(1)) break;
      if (any_member) {
        // After a member comes another (concatenated files), zeros that pad
        // the file to a block's size, or nothing: gzip(1) ignores the zeros,
        // and other bytes would be data lost unseen.
        if (z.next_in[0] == 0) {
          if (!input.only_zeros_remain()) fail("trailing bytes after the gzip data");
          break;
        }
        if (!input.ensure(2) || z.next_in[0] != 0x1f || z.next_in[1] != 0x8b) {
          fail("trailing bytes after the gzip data");
        }
        inflateReset(&z);
      }
      in_member = true;
    }
    if (!output_full && !input.ensure(1)) break;
    z.next_out = reinterpret_cast<Bytef*>(into.room(256 * 1024));
    // All the room the buffer has, as far as zlib's counts reach: inflate
    // writes straight into it, keeping its window apart.
    z.avail_out = static_cast<uInt>(
        std::min<std::size_t>(into.room_size(), std::numeric_limits<uInt>::max()));
    uInt before = z.avail_out;
    status = inflate(&z, Z_NO_FLUSH);
    into.commit(before - z.avail_out);
    output_full = z.avail_out == 0;
    if (status == Z_STREAM_END) {
      in_member = false;
      any_member = true;
    } else if (status == Z_MEM_ERROR) {
      throw std::bad_alloc();
    } else if (status == Z_DATA_ERROR && !any_member && z.total_out == 0 &&
               std::string_view(z.msg != nullptr ? z.msg : "") == "incorrect header check") {
      fail("not gzip data");
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      fail(z.msg != nullptr ? z.msg : "the data is corrupt");
    }
  }
  if (in_member) fail("the data is cut short");
  if (!any_member) fail("not gzip data");
}

struct archive_closer {
  const archive_functions* library;
  void operator()(archive* a) const { library->read_free(a); }
};

// libarchive says ENOMEM when most of its allocations fail, but reports some
// of its decompressors' as plain failures (bzip2's block arrays, for one):
// when memory is too short for what a decompressor needs, that is the cause.
void throw_if_out_of_memory(const archive_functions& lib, archive* a) {
  if (lib.error_number(a) == ENOMEM) throw std::bad_alloc();
  constexpr std::size_t decompressor_needs = std::size_t{4} << 20;  // bzip2's largest, 3.6 MB
  // Volatile, so that the compiler cannot drop the pair and assume success.
  void* volatile probe = std::malloc(decompressor_needs);
  bool short_of_memory = probe == nullptr;
  std::free(probe);
  if (short_of_memory) throw std::bad_alloc();
}

[[noreturn]] void fail_archive(const archive_functions& lib, archive* a, const std::string& path) {
  throw_if_out_of_memory(lib, a);
  const char* why = lib.error_string(a);
  throw error::in_file(
      path, std::string("cannot decompress: ") +
                (why != nullptr && *why != '\0' ? why : "the data is corrupt or cut short"));
}

// Appends the data of the archive's current entry to `into`.
void read_entry(const archive_functions& lib, archive* a, const std::string& path,
                byte_buffer& into) {
  read_all(into, 0, [&](char* to, std::size_t room) -> std::size_t {
    la_ssize_t n = lib.read_data(a, to, room);
    if (n < 0) fail_archive(lib, a, path);
    return static_cast<std::size_t>(n);
  });
}

void read_packed(const std::string& real_path, const std::string& path, packing kind,
                 byte_buffer& into) {
  file_descriptor file = open_for_reading(real_path, path);
  const archive_functions& lib = archive_library(path);
  std::unique_ptr<archive, archive_closer> owner(lib.read_new(), archive_closer{&lib});
  archive* a = owner.get();
  if (a == nullptr) throw std::bad_alloc();
  // Only the decompressor that the ending names, so data of another kind is
  // not unwrapped silently.
  if (kind == packing::zip) {
    lib.support_format_zip(a);
  } else {
    if (kind == packing::bzip2) lib.support_filter_bzip2(a);
    if (kind == packing::xz) lib.support_filter_xz(a);
    lib.support_format_raw(a);
  }
  int status = lib.open_fd(a, file.get(), 64 * 1024);

  archive_entry* entry = nullptr;
  if (kind != packing::zip) {
    if (status == ARCHIVE_OK) status = lib.next_header(a, &entry);
    // A decompressor that could not start for want of memory is no other failure.
    if (status != ARCHIVE_OK) throw_if_out_of_memory(lib, a);
    // A decompressor that failed on its first bytes leaves no filters behind.
    if (status != ARCHIVE_OK && lib.filter_count(a) == 0) fail_archive(lib, a, path);
    // libarchive passes unknown data through untouched; the ending promised a format.
    int expected = kind == packing::bzip2 ? ARCHIVE_FILTER_BZIP2 : ARCHIVE_FILTER_XZ;
    if (lib.filter_count(a) < 2 || lib.filter_code(a, 0) != expected) {
      throw error::in_file(path, std::string("cannot decompress: not ") +
                                     (kind == packing::bzip2 ? "bzip2" : "xz") + " data");
    }
    // The raw reader finds no entry in a stream that holds no bytes at all.
    if (status != ARCHIVE_OK && lib.error_number(a) == EILSEQ && lib.filter_bytes(a, 0) == 0) {
      return;
    }
    if (status != ARCHIVE_OK) fail_archive(lib, a, path);
    read_entry(lib, a, path, into);
    return;
  }

  if (status != ARCHIVE_OK) fail_archive(lib, a, path);
  std::size_t files = 0;
  for (;;) {
    status = lib.next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail_archive(lib, a, path);
    if (lib.entry_filetype(entry) == AE_IFDIR) continue;
    if (++files == 1) read_entry(lib, a, path, into);
  }
  if (files != 1) {
    throw error::in_file(
        path, "a zip archive must hold exactly one file, this one holds " + std::to_string(files));
  }
}

}  // namespace

namespace {

// The home directory in the user database of the user `name`, or of the
// real user when `name` is empty; nothing when there is none. Reentrant,
// since runs are opened on several threads at once.
std::optional<std::string> home_of(const std::string& name) {
  std::vector<char> room(1024);
  for (;;) {
    passwd entry;
    passwd* found = nullptr;
    int failed = name.empty()
                     ? ::getpwuid_r(::getuid(), &entry, room.data(), room.size(), &found)
                     : ::getpwnam_r(name.c_str(), &entry, room.data(), room.size(), &found);
    if (failed == ERANGE && room.size() < (std::size_t{1} << 20)) {
      room.resize(room.size() * 2);
      continue;
    }
    if (failed != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    return std::string(found->pw_dir);
  }
}

}  // namespace

std::string expand_home(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  std::size_t slash = path.find('/');
  std::string user = path.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  std::string rest = slash == std::string::npos ? std::string() : path.substr(slash);
  if (user.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home + rest;
  }
  std::optional<std::string> home = home_of(user);
  if (!home) return path;
  return *home + rest;
}

bool is_compressed(const std::string& path) {
  return packing_of(path) != packing::none;
}

const char* mapped_path() {
  return current_mapped_path;
}

void byte_buffer::clear() {
  if (mapped_ != nullptr) {
    ::munmap(const_cast<char*>(mapped_), mapped_size_);
    mapped_ = nullptr;
    mapped_size_ = 0;
    current_mapped_path = nullptr;
  }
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

namespace {

// An unnamed file in $TMPDIR (or /tmp), or a named one removed at once
// where there can be none.
int open_temporary(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  std::string where = dir != nullptr && *dir != '\0' ? dir : "/tmp";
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

}  // namespace

void byte_buffer::spill() {
  if (spill_fd_ < 0) spill_fd_ = open_temporary(spill_name_);
  for (std::size_t done = 0; done < size_;) {
    ssize_t n = ::write(spill_fd_, bytes_.data() + done, size_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw error::system("cannot keep a copy of '" + spill_name_ + "' in", "a temporary file",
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
  own_file_ = true;
}

namespace {

byte_buffer_identity identity_of(const struct stat& st) {
  return {static_cast<unsigned long>(st.st_dev), static_cast<unsigned long>(st.st_ino),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec)};
}

}  // namespace

bool byte_buffer::map(int fd, std::size_t size, bool populate) {
  clear();
  // Populated at once: one pass over the page tables instead of a fault
  // every few pages.
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) return false;
  mapped_ = static_cast<const char*>(p);
  mapped_size_ = size;
  released_ = 0;
  struct stat st;
  if (::fstat(fd, &st) == 0) identity_ = identity_of(st);
  // Read ahead far, for a large file read from start to end.
  if (!populate && size >= std::size_t{1} << 20) ::madvise(p, size, MADV_SEQUENTIAL);
  return true;
}

void byte_buffer::populate() {
  if (mapped_ == nullptr) return;
    // Where the kernel cannot populate on request, the pages come as touched.
#ifdef MADV_POPULATE_READ
  ::madvise(const_cast<char*>(mapped_), mapped_size_, MADV_POPULATE_READ);
#endif
  released_ = 0;
}

void byte_buffer::release_before(std::size_t offset) {
  if (mapped_ == nullptr) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // The last page, part file and part padding, goes with the end.
  std::size_t end =
      offset >= mapped_size_ ? (mapped_size_ + page - 1) / page * page : offset / page * page;
  if (end <= released_) return;
  ::madvise(const_cast<char*>(mapped_) + released_, end - released_, MADV_DONTNEED);
  released_ = end;
}

void byte_buffer::release_range(std::size_t begin, std::size_t end) const {
  if (mapped_ == nullptr) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t first = (begin + page - 1) / page * page;
  std::size_t last = std::min(end, mapped_size_) / page * page;
  if (last > first) ::madvise(const_cast<char*>(mapped_) + first, last - first, MADV_DONTNEED);
}

void byte_buffer::populate_range(std::size_t begin, std::size_t end) const {
#ifdef MADV_POPULATE_READ
  if (mapped_ == nullptr) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t first = begin / page * page;
  end = std::min(end, mapped_size_);
  if (end > first) ::madvise(const_cast<char*>(mapped_) + first, end - first, MADV_POPULATE_READ);
#else
  (void)begin;
  (void)end;
#endif
}

void byte_buffer::reread() {
  released_ = 0;
  release_before(mapped_size_);
  released_ = 0;
}

bool byte_buffer::changed(const std::string& path) const {
  // A copy in a temporary file is what was read, whatever its source did since.
  if (mapped_ == nullptr || own_file_) return false;
  struct stat st;
  // Standard input, mapped where it is a file, is that file still.
  int got = path == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(expand_home(path).c_str(), &st);
  return got != 0 || !(identity_of(st) == identity_);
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

void read_input(const std::string& path, byte_buffer& into, bool populate, std::size_t spill_from,
                std::size_t read_below) {
  into.clear();
  if (!populate) into.spill_beyond(spill_from, path);
  std::string real_path = expand_home(path);
  packing kind = packing_of(path);
  if (kind == packing::none) {
    read_plain(real_path, path, into, populate, read_below);
  } else if (kind == packing::gzip) {
    read_gzip(real_path, path, into);
  } else {
    read_packed(real_path, path, kind, into);
  }
  into.seal();
}

}  // namespace quenlay
