// Getting a run file's bytes: plain, compressed, under "~", or from a pipe.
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

namespace quenlay {
namespace {

using test::gzip_of_zeros;
using test::pipe_source;
using test::shell;
using test::workdir;

// Run-file-like text with what a lossy path would damage: CR LF, non-ASCII,
// a NUL byte and no final line feed.
const char small_chars[] =
    "ID,Z Scalar,Extra\r\n0,0.3,caf\xC3\xA9\n1,-2,\"a,b\"\n2,,x\0y\n3,1e5,end";
const std::string small_text(small_chars, sizeof small_chars - 1);

// Varied lines well past any single read or decompressor chunk.
std::string large_text(std::size_t bytes) {
  std::string s = "ID,Z Scalar,Extra\n";
  for (std::size_t i = 0; s.size() < bytes; ++i)
    s += std::to_string(i) + "," + std::to_string(i * 7919 % 10007) + ".25,row" +
         std::to_string(i * i) + "\n";
  return s;
}

// What read_input gives for `path`: its bytes, or the diagnostic.
struct result {
  std::optional<std::string> bytes;
  std::string why;
};

result read_result(const std::string& path) {
  byte_buffer buffer;
  try {
    read_input(path, buffer);
  } catch (const error& e) {
    return {std::nullopt, e.what()};
  }
  return {std::string(buffer.view()), ""};
}

std::string read_bytes(const std::string& path) {
  result r = read_result(path);
  EXPECT_TRUE(r.bytes.has_value()) << r.why;
  return r.bytes.value_or("<failed>");
}

void expect_read_failure(const std::string& path, const std::vector<std::string>& fragments) {
  result r = read_result(path);
  ASSERT_FALSE(r.bytes.has_value()) << path << " was read, giving " << r.bytes->size() << " bytes";
  for (const std::string& f : fragments)
    EXPECT_NE(r.why.find(f), std::string::npos) << "no \"" << f << "\" in: " << r.why;
}

// How the command-line tools pack IN into OUT.
struct packer {
  const char* ending;
  const char* command;
};

const packer packers[] = {
    {".gz", "gzip -n -c IN > OUT"},
    {".bz2", "bzip2 -c IN > OUT"},
    {".xz", "xz -c IN > OUT"},
    {".zip", "zip -q -X OUT IN"},
    // Written to a pipe, zip cannot seek back and puts the sizes after the data.
    {".zip", "zip -q -X - IN > OUT"},
    {".zip", "zip -q -X -0 - IN > OUT"},
    {".GZ", "gzip -n -c IN > OUT"},
    {".Bz2", "bzip2 -c IN > OUT"},
    {".XZ", "xz -c IN > OUT"},
    {".ZIP", "zip -q -X OUT IN"},
};

TEST(ReadInput, DecompressesEachFormatToThePlainBytes) {
  const std::string texts[] = {small_text, large_text(300 * 1024)};
  for (const packer& p : packers) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(p.command) + " of " + std::to_string(text.size()) + " bytes");
      workdir dir;
      dir.write("run.csv", text);
      std::string packed = std::string("run.csv") + p.ending;
      shell(dir, p.command, "run.csv", packed);
      EXPECT_EQ(read_bytes(dir.path() + "/" + packed), text);
    }
  }
}

// Bytes kept for a second reading go to a temporary file past a size, and
// read back the same, from a pipe and from each format; below it, and for a
// plain file, nothing changes.
TEST(ReadInput, KeptBytesSpillToATemporaryFile) {
  const std::string text = large_text(300 * 1024);
  for (std::size_t spill_from : {std::size_t{1}, std::size_t{4096}, std::size_t{1} << 30}) {
    for (const packer& p : packers) {
      SCOPED_TRACE(std::string(p.command) + ", spilled from " + std::to_string(spill_from));
      workdir dir;
      dir.write("run.csv", text);
      std::string packed = dir.path() + "/run.csv" + p.ending;
      shell(dir, p.command, "run.csv", packed);
      byte_buffer buffer;
      read_input(packed, buffer, false, spill_from);
      EXPECT_EQ(buffer.view(), text);
      EXPECT_EQ(buffer.mapped(), spill_from < text.size());
      // The copy is not the packed file, which may change after it is read.
      shell(dir, "touch -d @1 " + packed);
      EXPECT_FALSE(buffer.changed(packed));
      buffer.release_before(text.size());
      EXPECT_EQ(buffer.view(), text) << "pages given back are read again";
    }
    pipe_source pipe(text);
    byte_buffer buffer;
    read_input(pipe.path(), buffer, false, spill_from);
    EXPECT_EQ(buffer.view(), text);
  }
}

TEST(ReadInput, CompressedEmptyFileGivesNoBytes) {
  // An empty run must then fail as empty, not as undecodable.
  for (const packer& p : packers) {
    SCOPED_TRACE(p.command);
    workdir dir;
    dir.write("run.csv", "");
    std::string packed = std::string("run.csv") + p.ending;
    shell(dir, p.command, "run.csv", packed);
    EXPECT_EQ(read_bytes(dir.path() + "/" + packed), "");
  }
}

TEST(ReadInput, ConcatenatedStreamsDecompressWhole) {
  // What appending to a compressed log, or a parallel compressor, produces.
  const packer concatenated[] = {
      {".gz", "(gzip -n -c IN; gzip -n -c IN) > OUT"},
      {".bz2", "(bzip2 -c IN; bzip2 -c IN) > OUT"},
      {".xz", "(xz -c IN; xz -c IN) > OUT"},
  };
  for (const packer& p : concatenated) {
    SCOPED_TRACE(p.ending);
    workdir dir;
    dir.write("part", small_text);
    std::string packed = std::string("run.csv") + p.ending;
    shell(dir, p.command, "part", packed);
    EXPECT_EQ(read_bytes(dir.path() + "/" + packed), small_text + small_text);
  }
}

TEST(ReadInput, ZipMustHoldExactlyOneFile) {
  workdir dir;
  dir.write("a.csv", "ID\n1\n");
  dir.write("b.csv", "ID\n2\n");
  dir.write("sub/c.csv", "ID\n3\n");
  ::mkdir((dir.path() + "/empty").c_str(), 0700);
  shell(dir, "zip -q -X two.zip a.csv b.csv");
  shell(dir, "zip -q -X -r dir_and_file.zip sub");
  shell(dir, "zip -q -X -r dir_only.zip empty");
  // zip(1) refuses to write an archive without entries: this is the bare
  // end-of-central-directory record that such an archive consists of.
  dir.write("none.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));

  {
    SCOPED_TRACE("a directory entry is not a file");
    shell(dir, "unzip -Z1 dir_and_file.zip > listing");
    EXPECT_EQ(dir.read("listing"), "sub/\nsub/c.csv\n");
    EXPECT_EQ(read_bytes(dir.path() + "/dir_and_file.zip"), "ID\n3\n");
  }
  struct {
    const char* name;
    const char* count;
  } const cases[] = {{"two.zip", "holds 2"}, {"none.zip", "holds 0"}, {"dir_only.zip", "holds 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path() + "/" + c.name;
    expect_read_failure(path, {path, c.count});
  }
}

TEST(ReadInput, ContentUnlikeItsEndingFailsNamingThePath) {
  workdir dir;
  dir.write("plain", small_text);
  shell(dir, "gzip -n -c plain > gzipped");
  struct {
    const char* content;  // file copied under the name
    const char* name;
    std::vector<std::string> fragments;
  } const cases[] = {
      {"plain", "run.csv.gz", {"not gzip"}},
      {"plain", "run.csv.GZ", {"not gzip"}},
      {"plain", "run.csv.bz2", {"not bzip2"}},
      {"plain", "run.csv.xz", {"not xz"}},
      {"gzipped", "run.csv.xz", {"not xz"}},
      {"gzipped", "run.csv.bz2", {"not bzip2"}},
      {"plain", "run.csv.zip", {}},
      {"gzipped", "run.csv.zip", {}},
      {"/dev/null", "empty.csv.gz", {}},
      {"/dev/null", "empty.csv.zip", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content) + " as " + c.name);
    shell(dir, "cp IN OUT", c.content, c.name);
    std::string path = dir.path() + "/" + c.name;
    std::vector<std::string> fragments = c.fragments;
    fragments.push_back(path + ": ");
    expect_read_failure(path, fragments);
  }
}

// A good compressed file cut to `keep` bytes or with the byte at `flip`
// changed; a position counts from the end when negative and 0 is the middle.
struct damage {
  const char* what;
  const char* from;  // good.gz, good.bz2, good.xz or good.zip
  std::optional<long> keep;
  std::optional<long> flip;
};

void expect_damage_fails(const std::vector<damage>& cases) {
  workdir dir;
  dir.write("run.csv", large_text(100 * 1024));
  shell(dir,
        "gzip -n -c run.csv > good.gz && bzip2 -c run.csv > good.bz2 && "
        "xz -c run.csv > good.xz && zip -q -X good.zip run.csv");
  for (const damage& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = dir.read(c.from);
    long size = static_cast<long>(bytes.size());
    auto at = [&](long n) {
      return static_cast<std::size_t>(n < 0 ? size + n : n == 0 ? size / 2 : n);
    };
    if (c.keep) bytes.resize(at(*c.keep));
    if (c.flip) bytes[at(*c.flip)] ^= 0x55;
    std::string name = "damaged" + std::string(c.from).substr(4);
    dir.write(name, bytes);
    std::string path = dir.path() + "/" + name;
    expect_read_failure(path, {path + ": cannot decompress: "});
  }
}

TEST(ReadInput, CutOrDamagedDataFailsNamingThePath) {
  expect_damage_fails({
      {"gzip cut in half", "good.gz", 0, {}},
      {"gzip without its trailer", "good.gz", -8, {}},
      {"gzip missing its last byte", "good.gz", -1, {}},
      {"bzip2 cut in half", "good.bz2", 0, {}},
      {"bzip2 missing its last byte", "good.bz2", -1, {}},
      {"bzip2 with a damaged middle", "good.bz2", {}, 0},
      {"xz cut in half", "good.xz", 0, {}},
      {"xz missing its last byte", "good.xz", -1, {}},
      {"xz with a damaged middle", "good.xz", {}, 0},
      {"zip cut in half", "good.zip", 0, {}},
      {"zip with a damaged middle", "good.zip", {}, 0},
  });
}

TEST(ReadInput, GzipDataThatFailsItsTrailerCheckFails) {
  // The trailer's CRC-32 and length are gzip's only guard against damage that
  // still inflates; a damaged middle here inflates to wrong bytes.
  expect_damage_fails({
      {"gzip with a damaged middle", "good.gz", {}, 0},
      {"gzip with a wrong checksum", "good.gz", {}, -8},
      {"gzip with a wrong length", "good.gz", {}, -1},
  });
}

// `text` as one gzip member whose header holds a comment of `comment` bytes,
// which sets where the member ends.
std::string gzip_member(const std::string& text, std::size_t comment = 0) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string comment_text(comment, 'c');
  gz_header header{};
  header.os = 3;
  header.comment = reinterpret_cast<Bytef*>(comment_text.data());
  EXPECT_EQ(deflateSetHeader(&z, &header), Z_OK);
  std::string out(deflateBound(&z, text.size()) + comment + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ReadInput, BytesAfterAGzipMemberAreAMemberZeroPaddingOrAFailure) {
  const std::string member = gzip_member(small_text);
  // Ending one byte short of 256 KiB, the decompressor's reads, so that what
  // follows is split between two of them.
  const std::size_t at_a_read = 256 * 1024 - 1;
  const std::string member_before_a_read =
      gzip_member(small_text, at_a_read - gzip_member(small_text, 0).size());
  ASSERT_EQ(member_before_a_read.size(), at_a_read);
  const std::string trailing = "cannot decompress: trailing bytes after the gzip data";
  struct {
    const char* what;
    std::string after;
    std::optional<std::string> bytes;  // or the failure's detail, which starts with `detail`
    std::string detail;
  } const cases[] = {
      {"nothing", "", small_text, ""},
      {"one zero byte", std::string(1, '\0'), small_text, ""},
      {"zeros past a read", std::string(300 * 1024, '\0'), small_text, ""},
      {"a second member", member, small_text + small_text, ""},
      {"a second member and zeros", member + std::string(512, '\0'), small_text + small_text, ""},
      {"zeros then garbage", std::string(10, '\0') + "x", {}, trailing},
      {"zeros then a member", std::string(10, '\0') + member, {}, trailing},
      {"garbage", "GARBAGE", {}, trailing},
      {"a member then garbage", member + "GARBAGE", {}, trailing},
      {"\\x1f alone", "\x1f", {}, trailing},
      {"\\x1f then garbage", "\x1fGARBAGE", {}, trailing},
      {"the magic bytes alone", "\x1f\x8b", {}, "cannot decompress: the data is cut short"},
      {"the magic bytes then junk", "\x1f\x8bjunk, not a header", {}, "cannot decompress: "},
  };
  for (const std::string& first : {member, member_before_a_read}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " after a member of " + std::to_string(first.size()) +
                   " bytes");
      workdir dir;
      dir.write("run.csv.gz", first + c.after);
      // Read whole from a file, and in small pieces through a pipe.
      pipe_source pipe(first + c.after);
      ASSERT_EQ(::symlink(pipe.path().c_str(), (dir.path() + "/piped.csv.gz").c_str()), 0);
      for (const char* name : {"run.csv.gz", "piped.csv.gz"}) {
        std::string path = dir.path() + "/" + name;
        result r = read_result(path);
        if (c.bytes) {
          EXPECT_EQ(r.bytes, c.bytes) << r.why;
        } else {
          EXPECT_FALSE(r.bytes.has_value()) << name;
          EXPECT_TRUE(r.why.starts_with(path + ": " + c.detail)) << r.why;
          if (c.detail != trailing) {
            EXPECT_EQ(r.why.find("trailing"), std::string::npos);
          }
        }
      }
    }
  }
}

// HOME set for the test's duration and restored after it.
class ExpandHome : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home != nullptr) saved_ = home;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(ExpandHome, ReplacesALeadingTildeOnly) {
  ::setenv("HOME", "/home/tester", 1);
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  struct {
    std::string in;
    std::string out;
  } const cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester/"},
      {"~/x", "/home/tester/x"},
      {"~/runs/r1.csv.gz", "/home/tester/runs/r1.csv.gz"},
      {"~root", root_home},
      {"~root/x", root_home + "/x"},
      {"~nosuchuser123", "~nosuchuser123"},
      {"~nosuchuser123/x", "~nosuchuser123/x"},
      {"a/~/b", "a/~/b"},
      {"./~/x", "./~/x"},
      {" ~/x", " ~/x"},
      {"x~", "x~"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_home(c.in), c.out);
  }
}

TEST_F(ExpandHome, WithoutHomeUsesTheAccountsHome) {
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string mine = me->pw_dir;
  ::unsetenv("HOME");
  EXPECT_EQ(expand_home("~/x"), mine + "/x");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(expand_home("~/x"), mine + "/x");
}

// Runs are opened on several threads at once: two users' homes looked up
// together each give their own.
TEST_F(ExpandHome, IsTheSameOnManyThreadsAtOnce) {
  // getpwnam's entry is overwritten by the next call: each home is copied.
  std::string want[2];
  for (int k = 0; k < 2; ++k) {
    const passwd* account = ::getpwnam(k == 0 ? "root" : "daemon");
    if (account == nullptr) GTEST_SKIP() << "no root or daemon account";
    want[k] = std::string(account->pw_dir) + "/x";
  }
  if (want[0] == want[1]) GTEST_SKIP() << "root and daemon share a home";
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 2000; ++i) {
          int k = (t + i) % 2;
          if (expand_home(k == 0 ? "~root/x" : "~daemon/x") != want[k]) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ExpandHome, ReadInputOpensTheExpandedPathAndReportsItAsTyped) {
  workdir home;
  ::setenv("HOME", home.path().c_str(), 1);
  home.write("runs/r1.csv", small_text);
  shell(home, "gzip -n -c runs/r1.csv > runs/r1.csv.gz");
  EXPECT_EQ(read_bytes("~/runs/r1.csv"), small_text);
  EXPECT_EQ(read_bytes("~/runs/r1.csv.gz"), small_text);

  std::string no_such = std::strerror(ENOENT);
  expect_read_failure("~/runs/missing.csv", {"cannot open '~/runs/missing.csv': " + no_such});
  expect_read_failure("~/runs/missing.csv.gz", {"cannot open '~/runs/missing.csv.gz': " + no_such});
  expect_read_failure("~nosuchuser123/r1.csv", {"cannot open '~nosuchuser123/r1.csv': " + no_such});
}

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
