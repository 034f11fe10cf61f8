// Getting a run file's bytes from a pipe or a plain file, the system's reason
// when it cannot be opened, and the memory that reading takes.
#include "table/input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "error.h"
#include "support/e2e.h"
#include "support/gzip_zeros.h"
#include "table/input_cases.h"

namespace quenlay {
namespace {

using test::gzip_of_zeros;
using test::pipe_source;
using test::shell;
using test::workdir;

using test::expect_read_failure;
using test::large_text;
using test::packer;
using test::packers;
using test::read_bytes;
using test::read_result;
using test::result;
using test::small_text;

TEST(ReadInput, ReadsAPipeToItsEnd) {
  const std::string texts[] = {"", small_text, large_text(1024 * 1024)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(std::to_string(text.size()) + " bytes");
    pipe_source pipe(text);
    EXPECT_EQ(read_bytes(pipe.path()), text);
  }
}

TEST(ReadInput, DecompressesFromANamedPipe) {
  // A named pipe cannot seek, so the decompressor must stream.
  const packer fifo_packers[] = {
      {".gz", "gzip -n -c IN > OUT"},
      {".bz2", "bzip2 -c IN > OUT"},
      {".xz", "xz -c IN > OUT"},
      {".zip", "zip -q -X OUT IN"},
  };
  const std::string text = large_text(200 * 1024);
  for (const packer& p : fifo_packers) {
    SCOPED_TRACE(p.ending);
    workdir dir;
    dir.write("run.csv", text);
    std::string packed = std::string("packed") + p.ending;
    shell(dir, p.command, "run.csv", packed);
    std::string fifo = dir.path() + "/fifo" + p.ending;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    std::thread feeder([&] {
      std::string line = "cat '" + dir.path() + "/" + packed + "' > '" + fifo + "' 2>/dev/null";
      (void)std::system(line.c_str());
    });
    result r = read_result(fifo);
    // Unblocks the feeder if read_input never opened the pipe.
    ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    feeder.join();
    EXPECT_EQ(r.bytes, text) << r.why;
  }
}

TEST(ReadInput, GrowsAndReusesItsBuffer) {
  workdir dir;
  const std::string large = large_text(300 * 1024);
  dir.write("large.csv", large);
  dir.write("small.csv", small_text);
  shell(dir, "xz -c large.csv > large.csv.xz");
  byte_buffer buffer;
  // One buffer serves run after run; each read replaces what the last left.
  const char* order[] = {"large.csv", "small.csv", "large.csv.xz", "small.csv", "large.csv"};
  for (const char* name : order) {
    SCOPED_TRACE(name);
    read_input(dir.path() + "/" + name, buffer);
    EXPECT_EQ(buffer.view(), std::string(name).starts_with("large") ? large : small_text);
  }
  pipe_source pipe(large);
  read_input(pipe.path(), buffer);
  EXPECT_EQ(buffer.view(), large);
}

TEST(ReadInput, UnopenableFilesFailWithTheSystemsReason) {
  workdir dir;
  ::mkdir((dir.path() + "/dir.csv").c_str(), 0700);
  ::mkdir((dir.path() + "/dir.csv.gz").c_str(), 0700);
  struct {
    std::string path;
    std::string message;
  } const cases[] = {
      {dir.path() + "/missing.csv",
       "cannot open '" + dir.path() + "/missing.csv': " + std::strerror(ENOENT)},
      {dir.path() + "/missing.csv.zip",
       "cannot open '" + dir.path() + "/missing.csv.zip': " + std::strerror(ENOENT)},
      {dir.path() + "/dir.csv", "'" + dir.path() + "/dir.csv': " + std::strerror(EISDIR)},
      {dir.path() + "/dir.csv.gz", "'" + dir.path() + "/dir.csv.gz': " + std::strerror(EISDIR)},
      {"/dev/fd/999", "cannot open '/dev/fd/999': " + std::string(std::strerror(ENOENT))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expect_read_failure(c.path, {c.message});
  }
}

// The process's resident memory in bytes, now and at its peak since the
// last reset_peak_memory().
struct resident_memory {
  std::size_t now = 0;
  std::size_t peak = 0;
};

resident_memory resident() {
  std::ifstream status("/proc/self/status");
  resident_memory m;
  for (std::string line; std::getline(status, line);) {
    std::size_t kb = 0;
    if (std::sscanf(line.c_str(), "VmRSS: %zu kB", &kb) == 1) m.now = kb << 10;
    if (std::sscanf(line.c_str(), "VmHWM: %zu kB", &kb) == 1) m.peak = kb << 10;
  }
  return m;
}

// Sets the peak to the present; false where Linux does not let it.
bool reset_peak_memory() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5" << std::flush;
  return static_cast<bool>(clear);
}

TEST(ReadInput, PeakMemoryIsAboutTheBytesRead) {
#ifdef QUENLAY_SANITIZED_THREAD
  GTEST_SKIP() << "ThreadSanitizer's shadow of the bytes read is resident too, several times "
                  "their size";
#endif
  // Just past 64 MiB, where a buffer that doubles by copying holds 128 MiB;
  // one that grows by half again holds 115 MiB as it passes 58 MiB.
  const std::size_t size = std::size_t{65} << 20;
  workdir dir;
  dir.write("zeros.csv.gz", gzip_of_zeros(size));
  // Streams that xz(1) made of 1 MiB of zeros, one after another: quicker
  // to make than one stream of all of them.
  shell(dir, "head -c 1048576 /dev/zero | xz -c > piece.xz");
  const std::string piece = dir.read("piece.xz");
  std::string xz;
  for (std::size_t i = 0; i < size >> 20; ++i)
    xz += piece;
  dir.write("zeros.csv.xz", xz);
  // Varied lines, repeated: quick to make in a build with sanitizers.
  const std::string lines = large_text(256 * 1024);
  std::string text;
  while (text.size() < size)
    text += lines;
  const std::string zeros(size, '\0');
  struct {
    const char* what;
    std::string path;  // empty for the pipe
    const std::string& bytes;
  } const cases[] = {
      {"gzip", dir.path() + "/zeros.csv.gz", zeros},
      {"xz", dir.path() + "/zeros.csv.xz", zeros},
      {"a pipe", "", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<pipe_source> pipe;
    if (c.path.empty()) pipe.emplace(c.bytes);
    byte_buffer buffer;
    if (!reset_peak_memory()) GTEST_SKIP() << "cannot reset the peak in /proc/self/clear_refs";
    resident_memory before = resident();
    read_input(pipe ? pipe->path() : c.path, buffer);
    resident_memory after = resident();
    ASSERT_GT(before.now, 0u) << "no VmRSS in /proc/self/status";
    EXPECT_TRUE(buffer.view() == c.bytes);
    // The bytes, a decompressor's state (xz's dictionary: 8 MiB) and a little.
    std::size_t growth = after.peak - std::min(after.peak, before.now);
    EXPECT_LE(growth, c.bytes.size() + c.bytes.size() / 8 + (16 << 20))
        << (growth >> 20) << " MiB for " << (c.bytes.size() >> 20) << " MiB";
  }
}

// What read_input makes of `path` in a child process that may take only
// `headroom` bytes of address space beyond what it has: "read N bytes",
// "out of memory" for std::bad_alloc, or the diagnostic.
std::string read_with_headroom(const std::string& path, std::size_t headroom) {
  int ends[2];
  if (::pipe(ends) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(ends[0]);
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    auto limit = static_cast<rlim_t>(pages * static_cast<std::size_t>(::getpagesize()) + headroom);
    rlimit l{limit, limit};
    ::setrlimit(RLIMIT_AS, &l);
    // Nothing is allocated from here but by reading, and by a diagnostic.
    char message[4096];
    byte_buffer buffer;
    try {
      read_input(path, buffer);
      std::snprintf(message, sizeof message, "read %zu bytes", buffer.view().size());
    } catch (const std::bad_alloc&) {
      std::snprintf(message, sizeof message, "out of memory");
    } catch (const error& e) {
      std::snprintf(message, sizeof message, "%s", e.what());
    }
    ssize_t ignored = ::write(ends[1], message, std::strlen(message));
    (void)ignored;
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus)) return "ended by signal " + std::to_string(WTERMSIG(wstatus));
  return got;
}

TEST(ReadInput, RunningOutOfMemoryIsBadAllocOnEveryPath) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's reserved address space leaves no limit on it usable";
#endif
  workdir dir;
  dir.write("small.csv", small_text);
  dir.write("bomb.csv.gz", gzip_of_zeros(std::size_t{1} << 30));
  shell(dir,
        "gzip -n -k small.csv && bzip2 -k small.csv && xz -k small.csv && "
        "zip -q -X small.csv.zip small.csv && "
        // From a pipe xz(1) cannot shrink the dictionary to the data: its
        // decoder then takes 64 MiB.
        "xz -9 -c < small.csv > needs_64m.csv.xz && "
        // Sparse: a quarter gigabyte of zeros that takes no disk.
        "truncate -s 256M large.csv");
  // libarchive is loaded before any limit, as it would be by an earlier run.
  ASSERT_EQ(read_bytes(dir.path() + "/small.csv.xz"), small_text);
  const std::string path = dir.path() + "/";

  struct {
    std::string path;
    std::size_t headroom;
  } const too_large[] = {
      {path + "bomb.csv.gz", 64 << 20},
      {"/dev/zero", 64 << 20},
      {path + "large.csv", 64 << 20},  // neither mapped nor read
      {path + "needs_64m.csv.xz", 16 << 20},
  };
  for (const auto& c : too_large) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(read_with_headroom(c.path, c.headroom), "out of memory");
  }

  // Memory running out at any stage of reading, in the decompressor or in
  // the buffer, is never taken for damaged data; with enough, each reads.
  const std::string read_small = "read " + std::to_string(small_text.size()) + " bytes";
  for (const char* name :
       {"small.csv.gz", "small.csv.bz2", "small.csv.xz", "small.csv.zip", "needs_64m.csv.xz"}) {
    SCOPED_TRACE(name);
    for (std::size_t headroom = 0; headroom <= (8 << 20); headroom += 256 << 10) {
      std::string got = read_with_headroom(path + name, headroom);
      EXPECT_TRUE(got == "out of memory" || got == read_small) << headroom << ": " << got;
    }
    EXPECT_EQ(read_with_headroom(path + name, 128 << 20), read_small);
  }
}

}  // namespace
}  // namespace quenlay
