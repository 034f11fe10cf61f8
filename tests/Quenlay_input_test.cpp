// End-to-end: runs given compressed, under "~", or through a pipe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/e2e.h"
#include "support/gzip_zeros.h"

namespace quenlay::test {
namespace {

const std::string header = run_header + ",Extra\n";
const std::string r1 = header + "0,1,0,2.5,0.3,0.12,1.7,x\n1,0,1,-1.25,2,0.5,1,\"a,b\"\n";
const std::string r2 = header + "0,1,1,1.5,2.1,0.2,1.1,y\n1,1,1,0.75,,3,4,z\n";

// A first run long enough that no single pipe read or buffer holds it.
std::string long_run() {
  std::string s = header;
  for (int i = 0; s.size() < 200 * 1024; ++i)
    s += std::to_string(i) + "," + std::to_string(i % 2) + ",1," + std::to_string(i) + ".5,0." +
         std::to_string(i % 97) + ",1.25,-3,text" + std::to_string(i) + "\n";
  return s;
}

// `master` with the run argument `from` renamed `to` in the header's column
// names ("Z Scalar - from").
std::string renamed(const std::string& master, const std::string& from, const std::string& to) {
  std::size_t end = master.find('\n');
  return replace_all(master.substr(0, end), " - " + from, " - " + to) + master.substr(end);
}

run_options with_home(const std::string& home) {
  run_options options;
  options.env = {"HOME=" + home};
  return options;
}

run_options inheriting(const pipe_source& pipe) {
  run_options options;
  options.inherit_fds = {pipe.read_fd()};
  return options;
}

// The master that the plain files give for `args`, made in a directory of its
// own.
std::string plain_master(const std::vector<std::string>& args, const std::string& first,
                         const std::string& second = r2,
                         const std::vector<std::string>& warnings = {}) {
  workdir dir;
  dir.write("r1.csv", first);
  dir.write("r2.csv", second);
  return expect_warned(dir, args, warnings);
}

TEST(QuenlayInput, CompressedRunsGiveTheSameMasterAsPlainOnes) {
  const std::string plain = plain_master({"r1.csv", "r2.csv"}, r1);
  ASSERT_NE(plain.find("Z Scalar - r1.csv,"), std::string::npos) << plain;
  struct {
    std::string ending;
    std::string pack;  // the command that packs "$f" into "$f<ending>"
  } const cases[] = {
      {".gz", "gzip -n -c \"$f\" > \"$f.gz\""}, {".bz2", "bzip2 -c \"$f\" > \"$f.bz2\""},
      {".xz", "xz -c \"$f\" > \"$f.xz\""},      {".zip", "zip -q -X \"$f.zip\" \"$f\""},
      {".GZ", "gzip -n -c \"$f\" > \"$f.GZ\""}, {".Zip", "zip -q -X \"$f.Zip\" \"$f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    workdir dir;
    dir.write("r1.csv", r1);
    dir.write("runs/r2.csv", r2);
    shell(dir, "for f in r1.csv runs/r2.csv; do " + c.pack + " && rm \"$f\"; done");
    std::string a = "r1.csv" + c.ending;
    std::string b = "runs/r2.csv" + c.ending;
    std::string master = expect_success(dir, {a, b});
    EXPECT_EQ(master, renamed(renamed(plain, "r1.csv", a), "r2.csv", b));
    EXPECT_NE(master.find("Z Scalar - " + a + ",Z Scalar - " + b + ","), std::string::npos)
        << master;
  }
}

TEST(QuenlayInput, TildeArgumentsAreReadFromHomeAndNamedAsTyped) {
  const std::string plain = plain_master({"r1.csv", "r2.csv"}, r1);
  workdir home;
  home.write("r1.csv", r1);
  home.write("data/r2.csv", r2);
  shell(home, "gzip -n data/r2.csv");
  workdir dir;
  std::string master =
      expect_success(dir, {"~/r1.csv", "~/data/r2.csv.gz"}, with_home(home.path()));
  EXPECT_EQ(master, renamed(renamed(plain, "r1.csv", "~/r1.csv"), "r2.csv", "~/data/r2.csv.gz"));
  // The master goes to the working directory, not next to the runs.
  EXPECT_FALSE(home.exists("master.csv"));
}

TEST(QuenlayInput, UnreadableRunsFailAndLeaveTheDirectoryUnchanged) {
  workdir home;
  struct {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  } const cases[] = {
      {"a zip with two members", {"two.zip"}, {"two.zip", "holds 2"}},
      {"a zip with two members as a later run", {"r1.csv", "two.zip"}, {"two.zip", "holds 2"}},
      {"a .gz that is not gzip", {"plain.gz"}, {"plain.gz", "not gzip"}},
      {"a truncated .xz", {"r1.csv", "cut.csv.xz"}, {"cut.csv.xz", "cannot decompress"}},
      {"a missing file under ~", {"~/missing.csv"}, {"cannot open '~/missing.csv'"}},
      {"an unknown user's ~", {"~nosuchuser123/r1.csv"}, {"cannot open '~nosuchuser123/r1.csv'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    workdir dir;
    dir.write("r1.csv", r1);
    dir.write("r2.csv", r2);
    dir.write("plain.gz", r1);
    shell(dir,
          "zip -q -X two.zip r1.csv r2.csv && xz -c r1.csv > full.xz && "
          "head -c $(( $(stat -c %s full.xz) / 2 )) full.xz > cut.csv.xz && rm full.xz");
    expect_failure(dir, c.args, c.fragments, 1, with_home(home.path()));
  }
}

// libarchive is loaded only for the runs that need it: without it, or with a
// library of its name that lacks its functions, a .xz, .bz2 or .zip run fails
// naming itself, while plain and gzip runs are still read.
TEST(QuenlayInput, WithoutLibarchiveOnlyItsRunsFail) {
  const std::string plain = plain_master({"r1.csv", "r2.csv"}, r1);
  workdir dir;
  dir.write("r1.csv", r1);
  dir.write("r2.csv", r2);
  // A file of that name that is no library at all hides the real one.
  dir.write(std::string("lib/") + QUENLAY_LIBARCHIVE, "");
  shell(dir, "xz -k r2.csv && bzip2 -k r2.csv && gzip -k -n r2.csv && zip -q -X r2.csv.zip r2.csv");
  struct {
    std::string library_dir;
    std::string why;
  } const cases[] = {
      // The loader's own words for an empty file (glibc's).
      {dir.path() + "/lib", "file too short"},
      {PARTIAL_ARCHIVE_DIR, "no archive_read_free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library_dir);
    run_options no_library;
    no_library.env = {"LD_LIBRARY_PATH=" + c.library_dir};
    for (const char* packed : {"r2.csv.xz", "r2.csv.bz2", "r2.csv.zip"}) {
      expect_failure(
          dir, {"r1.csv", packed},
          {packed, std::string("cannot decompress: cannot load ") + QUENLAY_LIBARCHIVE, c.why}, 1,
          no_library);
    }
    std::string master = expect_success(dir, {"r1.csv", "r2.csv.gz"}, no_library);
    EXPECT_EQ(master, renamed(plain, "r2.csv", "r2.csv.gz"));
  }
}

TEST(QuenlayInput, FirstRunFromAPipeIsReadOnce) {
  const std::string first_runs[] = {r1, long_run()};
  for (const std::string& first : first_runs) {
    const std::vector<std::vector<std::string>> arg_lists = {{"r1.csv"}, {"r1.csv", "r2.csv"}};
    for (const auto& args : arg_lists) {
      SCOPED_TRACE(std::to_string(first.size()) + " bytes, " + std::to_string(args.size()) +
                   " runs");
      // The long first run has more rows than r2.csv.
      std::vector<std::string> warnings;
      if (args.size() == 2 && first != r1) {
        warnings = {
            "r2.csv: has 2 rows, 5488 fewer than the master's 5490: master rows 2 to 5489 "
            "get no cells from it, and so no counts"};
      }
      const std::string plain = plain_master(args, first, r2, warnings);
      workdir dir;
      dir.write("r2.csv", r2);
      // A second opening of the drained pipe would find it empty.
      pipe_source pipe(first);
      std::vector<std::string> piped = args;
      piped[0] = pipe.path();
      std::string master = expect_warned(dir, piped, warnings, inheriting(pipe));
      EXPECT_EQ(master, renamed(plain, "r1.csv", pipe.path()));
    }
  }
}

TEST(QuenlayInput, LaterRunFromAPipe) {
  const std::string plain = plain_master({"r1.csv", "r2.csv"}, r1);
  workdir dir;
  dir.write("r1.csv", r1);
  pipe_source pipe(r2);
  std::string master = expect_success(dir, {"r1.csv", pipe.path()}, inheriting(pipe));
  EXPECT_EQ(master, renamed(plain, "r2.csv", pipe.path()));
}

// Standard input given a file is mapped as a file is; a large one is read
// twice, and it is that file, not one named "-", whose change would fail
// the reading. On one thread into a file, into standard output (two
// passes), with a count that turns real in a later piece (a wrong guess),
// and on two threads.
TEST(QuenlayInput, StandardInputFromALargeFileStreams) {
  std::string big = header, late = header;
  for (int i = 0; i < 100000; ++i) {
    std::string row = std::to_string(i) + "," + std::to_string(i % 2) + ",1," + std::to_string(i) +
                      ".5,0." + std::to_string(i % 97) + ",1.25,-3,x\n";
    big += row;
    late += i == 99000 ? std::to_string(i) + ",0.5,1,1,1,1,1,x\n" : row;
  }
  ASSERT_GT(big.size(), std::size_t{2} << 20);
  for (const std::string* first : {&big, &late}) {
    const std::string plain = plain_master({"r1.csv", "r2.csv"}, *first, *first);
    const std::string want = renamed(plain, "r1.csv", "-");
    workdir dir;
    dir.write("r1.csv", *first);
    dir.write("r2.csv", *first);
    run_options options;
    options.stdin_file = dir.path() + "/r1.csv";
    for (const std::vector<std::string>& threads :
         {std::vector<std::string>{"-j", "1"}, std::vector<std::string>{"-j", "2"}}) {
      SCOPED_TRACE((first == &big ? "kinds that hold, " : "a late real count, ") + threads[1] +
                   " threads");
      std::vector<std::string> args = threads;
      args.insert(args.end(), {"-", "r2.csv"});
      EXPECT_TRUE(expect_success(dir, args, options) == want) << "the masters differ";
      dir.write("out.csv", "");
      options.stdout_file = dir.path() + "/out.csv";
      args.insert(args.begin() + 2, {"-o", "-"});
      outcome r = dir.run(args, options);
      options.stdout_file.reset();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(dir.read("out.csv") == want) << "the masters differ";
    }
  }
}

// A run that outgrows memory, a decompression bomb or an endless device,
// fails naming itself, and nothing is written.
TEST(QuenlayInput, RunningOutOfMemoryNamesTheRunAndWritesNothing) {
#ifdef QUENLAY_SANITIZED
  GTEST_SKIP() << "AddressSanitizer's reserved address space leaves no limit on it usable";
#endif
  workdir dir;
  dir.write("r1.csv", r1);
  dir.write("r2.csv", r2);
  // 1 GiB of zeros in a megabyte.
  dir.write("bomb.csv.gz", gzip_of_zeros(std::size_t{1} << 30));
  shell(dir, "gzip -n -k r2.csv");
  run_options limited;
  limited.address_space_limit = rlim_t{96} << 20;
  // Ordinary runs fit in the limit.
  const std::string plain = plain_master({"r1.csv", "r2.csv"}, r1);
  EXPECT_EQ(expect_success(dir, {"r1.csv", "r2.csv.gz"}, limited),
            renamed(plain, "r2.csv", "r2.csv.gz"));

  struct {
    std::vector<std::string> args;
    std::string culprit;
  } const cases[] = {
      {{"bomb.csv.gz"}, "bomb.csv.gz"},
      {{"r1.csv", "bomb.csv.gz", "r2.csv"}, "bomb.csv.gz"},
      {{"/dev/zero"}, "/dev/zero"},
      {{"r1.csv", "r2.csv.gz", "/dev/zero"}, "/dev/zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : c.args[0] + " " + c.args[1]);
    dir.write("master.csv", "ID,old\n0,kept\n");
    auto before = dir.snapshot();
    outcome r = dir.run(c.args, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Quenlay: out of memory while reading '" + c.culprit + "'\n");
    EXPECT_EQ(dir.snapshot(), before);
  }
}

}  // namespace
}  // namespace quenlay::test
