// Getting a compressed run file's bytes: each format, damaged data, and what
// may follow a gzip member.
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
      EXPECT_NO_THROW(buffer.check_unchanged(packed));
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
      {".zst", "(zstd -q -c IN; zstd -q -c IN) > OUT"},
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
      {"plain", "run.csv.zst", {"not zstd"}},
      {"gzipped", "run.csv.zst", {"not zstd"}},
      {"/dev/null", "empty.csv.zst", {"not zstd"}},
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
  const char* from;  // good.gz, good.bz2, good.xz, good.zip or good.zst
  std::optional<long> keep;
  std::optional<long> flip;
};

void expect_damage_fails(const std::vector<damage>& cases) {
  workdir dir;
  dir.write("run.csv", large_text(100 * 1024));
  shell(dir,
        "gzip -n -c run.csv > good.gz && bzip2 -c run.csv > good.bz2 && "
        "xz -c run.csv > good.xz && zip -q -X good.zip run.csv && "
        "zstd -q -c run.csv > good.zst");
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
      {"zstd cut in half", "good.zst", 0, {}},
      {"zstd missing its last byte", "good.zst", -1, {}},
      {"zstd with a damaged middle", "good.zst", {}, 0},
      {"zstd with a damaged checksum", "good.zst", {}, -1},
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

}  // namespace
}  // namespace quenlay
