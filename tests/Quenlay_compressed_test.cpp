// End-to-end: a master named *.gz or *.zst, or sent to standard output with
// --compress, is the plain master compressed, gzip as independent members;
// --level and --compress, their usage errors, and .zst runs read back.
#include <gtest/gtest.h>
#include <zstd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/fixtures.h"
#include "support/random_runs.h"
#include "support/unpacked.h"
#include "support/write_faults.h"
#include "table/compressed_output.h"

namespace quenlay::test {
namespace {

// A first run whose master is several MiB, from runs large enough for
// several threads.
const std::string& large_run() {
  static const std::string run = run_of(60000, 40);
  return run;
}

// Merges `paths` in `dir` to each compressed name at `threads` threads and
// expects the plain master's bytes back from each; with `long_table`, the
// long table's.
void expect_same_as_plain(const workdir& dir, const std::vector<std::string>& paths,
                          const std::string& threads, bool long_table = false) {
  std::vector<std::string> args = {"-j", threads, "-o", "plain.csv"};
  if (long_table) args.push_back("--long");
  args.insert(args.end(), paths.begin(), paths.end());
  outcome plain = dir.run(args);
  // Runs that fail to merge fail the same way, whatever the name.
  const std::string want = plain.status == 0 ? dir.read("plain.csv") : "";
  for (const char* name : {"m.csv.gz", "m.csv.zst", "m.csv.GZ"}) {
    SCOPED_TRACE(name);
    args[3] = name;
    outcome r = dir.run(args);
    ASSERT_EQ(r.status, plain.status) << r.err;
    EXPECT_EQ(r.err, plain.err);
    if (plain.status != 0) continue;
    std::string lower = std::string(name).ends_with(".GZ") ? "m.csv.gz" : name;
    EXPECT_TRUE(unpacked(lower, dir.read(name)) == want) << "not the plain master's bytes";
  }
}

TEST(QuenlayCompressed, MastersDecompressToThePlainMaster) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    for (const fixture& f : fixtures()) {
      SCOPED_TRACE(f.name);
      workdir dir;
      expect_same_as_plain(dir, write_runs(dir, f.runs), threads);
    }
    std::mt19937 random(26);
    for (int set = 0; set < 5; ++set) {
      SCOPED_TRACE("random set " + std::to_string(set));
      workdir dir;
      expect_same_as_plain(dir, write_runs(dir, random_runs(random)), threads);
    }
    workdir dir;
    dir.write("big.csv", large_run());
    dir.write("two.csv", large_run());
    expect_same_as_plain(dir, {"big.csv", "two.csv"}, threads);
  }
}

TEST(QuenlayCompressed, LongTablesDecompressToThePlainLongTable) {
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    std::mt19937 random(7);
    for (int set = 0; set < 3; ++set) {
      SCOPED_TRACE("random set " + std::to_string(set));
      workdir dir;
      expect_same_as_plain(dir, write_runs(dir, random_runs(random)), threads, true);
    }
    workdir dir;
    dir.write("big.csv", large_run());
    dir.write("two.csv", large_run());
    expect_same_as_plain(dir, {"big.csv", "two.csv"}, threads, true);
  }
}

TEST(QuenlayCompressed, GzipIsIndependentMembersOfAMiB) {
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(std::string("-j ") + threads);
    workdir dir;
    dir.write("big.csv", large_run());
    const std::string want = expect_success(dir, {"big.csv"});
    ASSERT_GT(want.size(), 3 * gzip_member_bytes);
    ASSERT_EQ(dir.run({"-j", threads, "-o", "m.csv.gz", "big.csv"}).status, 0);
    std::vector<std::string> members = gzip_members(dir.read("m.csv.gz"));
    ASSERT_EQ(members.size(), (want.size() + gzip_member_bytes - 1) / gzip_member_bytes);
    std::string all;
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (m + 1 < members.size()) {
        EXPECT_EQ(members[m].size(), gzip_member_bytes) << m;
      }
      all += members[m];
    }
    EXPECT_TRUE(all == want);
  }
}

TEST(QuenlayCompressed, LevelAndCompressChooseHowAndWhere) {
  workdir dir;
  dir.write("big.csv", large_run());
  const std::string want = expect_success(dir, {"big.csv"});
  struct {
    std::vector<std::string> args;  // before the run
    std::string name;               // the file written, or "" for standard output
    bool gzip;
  } const cases[] = {
      {{"--level", "1", "-o", "a.csv.gz"}, "a.csv.gz", true},
      {{"--level=9", "-o", "b.csv.gz"}, "b.csv.gz", true},
      {{"--level", "0", "-o", "c.csv.gz"}, "c.csv.gz", true},
      {{"--level", "-5", "-o", "d.csv.zst"}, "d.csv.zst", false},
      {{"--level", "12", "-o", "e.csv.zst"}, "e.csv.zst", false},
      {{"--compress", "gzip", "-o", "-"}, "", true},
      {{"--compress=zstd", "--level", "7", "-o", "-"}, "", false},
      {{"--compress", "gzip", "-o", "f.csv.gz"}, "f.csv.gz", true},
      {{"--compress", "zstd", "-o", "g.csv"}, "g.csv", false},
  };
  std::vector<std::size_t> gzip_sizes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = c.args;
    args.push_back("big.csv");
    run_options options;
    if (c.name.empty()) {
      dir.write("out", "");
      options.stdout_file = dir.path() + "/out";
    }
    outcome r = dir.run(args, options);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string packed = dir.read(c.name.empty() ? "out" : c.name);
    EXPECT_TRUE((c.gzip ? gunzip(packed) : unzstd(packed)) == want);
    if (c.gzip && c.args[0].starts_with("--level")) gzip_sizes.push_back(packed.size());
  }
  // Levels 1, 9 and 0 (stored): each its own size, the highest smallest.
  ASSERT_EQ(gzip_sizes.size(), 3u);
  EXPECT_LT(gzip_sizes[1], gzip_sizes[0]);
  EXPECT_GT(gzip_sizes[2], want.size());
  // Without --compress, standard output is plain whatever the level's absence.
  run_options options;
  dir.write("plain", "");
  options.stdout_file = dir.path() + "/plain";
  ASSERT_EQ(dir.run({"-o", "-", "big.csv"}, options).status, 0);
  EXPECT_TRUE(dir.read("plain") == want);
}

TEST(QuenlayCompressed, BadCompressionOptionsAreUsageErrors) {
  struct {
    std::vector<std::string> args;
    std::string fragment;
  } const cases[] = {
      {{"--compress", "lz4"}, "option '--compress' needs gzip or zstd, not 'lz4'"},
      {{"--compress="}, "option '--compress' needs a value"},
      {{"--compress", "gzip", "-o", "m.csv.zst"},
       "option '--compress gzip' disagrees with the output's name 'm.csv.zst'"},
      {{"--level", "3"}, "option '--level' needs a compressed output"},
      {{"-o", "-", "--level", "3"}, "option '--level' needs a compressed output"},
      {{"--level", "13", "-o", "m.csv.gz"}, "needs a gzip level from 0 to 12, not '13'"},
      {{"--level", "-1", "-o", "m.csv.gz"}, "needs a gzip level from 0 to 12, not '-1'"},
      {{"--level", "23", "-o", "m.csv.zst"}, "needs a zstd level from "},
      {{"--level", "9999999999", "-o", "m.csv.zst"}, "not '9999999999'"},
      {{"--level", "x", "--compress", "zstd", "-o", "-"}, "needs a zstd level from "},
      {{"--level", "", "-o", "m.csv.gz"}, "option '--level' needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("r.csv");
    SCOPED_TRACE(args[0] + " " + args[1]);
    workdir dir;
    dir.write("r.csv", run_of(3));
    expect_failure(dir, args, {c.fragment, "(see 'Quenlay --help')"}, 2);
  }
}

TEST(QuenlayCompressed, ZstdRunReadsAsItsPlainRun) {
  workdir dir;
  const std::string first = run_of(500, 20);
  dir.write("r1.csv", first);
  dir.write("r2.csv", run_of(500));
  // With its checksum, which damage that still decodes fails.
  ZSTD_CCtx* c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
  std::string packed(ZSTD_compressBound(first.size()), '\0');
  packed.resize(ZSTD_compress2(c, packed.data(), packed.size(), first.data(), first.size()));
  ZSTD_freeCCtx(c);
  dir.write("z1.csv.zst", packed);
  std::string plain = expect_success(dir, {"r1.csv", "r2.csv"});
  std::string from_zstd = expect_success(dir, {"z1.csv.zst", "r2.csv"});
  // The column names hold each run's argument as typed.
  for (std::size_t at; (at = from_zstd.find("z1.csv.zst")) != std::string::npos;)
    from_zstd.replace(at, 10, "r1.csv");
  EXPECT_TRUE(from_zstd == plain);
  // A master written as .zst is decompressed when read back, and known for a master.
  ASSERT_EQ(dir.run({"-o", "m.zst", "r1.csv", "r2.csv"}).status, 0);
  expect_failure(dir, {"m.zst"}, {"the first run 'm.zst' looks like a master.csv written earlier"});
  // Damaged: one line naming the run.
  packed[packed.size() / 2] ^= 0x55;
  dir.write("bad.csv.zst", packed);
  expect_failure(dir, {"-o", "x.csv", "bad.csv.zst", "r2.csv"},
                 {"bad.csv.zst: cannot decompress: "});
  dir.write("cut.csv.zst", packed.substr(0, packed.size() / 2));
  expect_failure(dir, {"-o", "x.csv", "cut.csv.zst", "r2.csv"},
                 {"cut.csv.zst: cannot decompress: "});
}

}  // namespace
}  // namespace quenlay::test
