// The bytes as a run file of every ending that the input layer knows, read
// through read_input: a plain file (also named from "~/") and a pipe give the
// bytes back exactly, and a directory is refused; a compressed ending gives
// its content or a quenlay::error (or running out of memory, which the
// driver reports), never anything else.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

#include "checks.h"
#include "error.h"
#include "table/input.h"

namespace quenlay::fuzz {
namespace {

// One scratch directory for the whole process: the files in it are
// rewritten by every input. In memory where the system has a place for it,
// since a disk's file system may flush a file that is rewritten.
class scratch_dir {
 public:
  scratch_dir() {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    std::string pattern = (base / "quenlay-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory");
    path_ = pattern;
    // The home directory too, so that "~/" names it.
    ::setenv("HOME", path_.c_str(), 1);
  }
  scratch_dir(const scratch_dir&) = delete;
  scratch_dir& operator=(const scratch_dir&) = delete;
  ~scratch_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

const scratch_dir& scratch() {
  static const scratch_dir dir;
  return dir;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(std::string("cannot write the input: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::string& path, std::string_view bytes) {
  // A new file rather than a truncated one, which some file systems flush.
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + path + ": " + std::strerror(errno));
  write_all(fd, bytes);
  ::close(fd);
}

// Reads `path`; true if it gave bytes, false for an accepted failure.
bool read(const std::string& path, byte_buffer& into) {
  try {
    read_input(path, into);
  } catch (const error&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Only a mapped file is named for the bus-error handler, and by its path.
  if (const char* mapped = mapped_path(); mapped != nullptr && path != mapped) {
    fail("the mapped path is " + std::string(mapped) + " while reading " + path);
  }
  return true;
}

void expect_bytes(const byte_buffer& got, std::string_view want, const std::string& what) {
  if (got.view() != want) {
    fail(what + " gives " + std::to_string(got.view().size()) + " bytes of " +
         std::to_string(want.size()) + ", or other bytes");
  }
}

// Read from a pipe, as for "Quenlay <(zcat a.csv.gz)": not mapped, read in
// chunks. The input fits in the pipe, so it is written whole before reading.
void check_pipe(std::string_view bytes, byte_buffer& into) {
  if (bytes.size() > 60000) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fail("cannot make a pipe");
  write_all(ends[1], bytes);
  ::close(ends[1]);
  std::string path = "/proc/self/fd/" + std::to_string(ends[0]);
  bool ok = read(path, into);
  ::close(ends[0]);
  if (!ok) fail("a pipe does not read");
  expect_bytes(into, bytes, "a pipe");
}

}  // namespace
}  // namespace quenlay::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenlay;
  using namespace quenlay::fuzz;
  std::string_view bytes = as_text(data, size);
  // One buffer for every read, as the driver has for all its runs.
  byte_buffer buffer;
  std::string plain = scratch().file("run.csv");
  write_file(plain, bytes);
  if (!read(plain, buffer)) fail("a plain file does not read");
  expect_bytes(buffer, bytes, "a plain file");
  if (!read("~/run.csv", buffer)) fail("a file under ~ does not read");
  expect_bytes(buffer, bytes, "a file under ~");
  static const bool directory_refused = [] {
    byte_buffer b;
    return !read(scratch().path(), b);
  }();
  if (!directory_refused) fail("a directory reads as a run");
  check_pipe(bytes, buffer);
  // Endings are told apart in any case.
  for (const char* name : {"run.csv.gz", "run.csv.bz2", "run.csv.Xz", "run.ZIP"}) {
    std::string path = scratch().file(name);
    write_file(path, bytes);
    read(path, buffer);
  }
  buffer.clear();
  if (mapped_path() != nullptr) fail("a cleared buffer still names a mapped file");
  return 0;
}
