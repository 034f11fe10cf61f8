// The master streamed from the runs' bytes against the master built in
// memory: the same bytes, whatever the pieces; and which runs stream.
#include "master.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "progress.h"
#include "support/e2e.h"
#include "table/writer.h"

namespace quenlay {
namespace {

using test::run_header;
using test::stat_columns;
using test::workdir;
using files = std::vector<std::pair<std::string, std::string>>;

// The runs' paths in `dir`, after writing them there.
std::vector<std::string> write_runs(const workdir& dir, const files& runs) {
  std::vector<std::string> paths;
  for (const auto& [name, content] : runs) {
    dir.write(name, content);
    paths.push_back(dir.path() + "/" + name);
  }
  return paths;
}

std::string in_memory(const std::vector<std::string>& paths) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::vector<std::string> warnings;
  return format_table(master_in_memory(paths, bytes, none, warnings));
}

// The streamed master in pieces of `piece_rows`, or nothing when the runs
// do not stream. With `read_twice`, every run is read again in the second
// pass, as a large one is; otherwise these small runs are read whole in the
// first and cut into pieces.
std::optional<std::string> streamed(const workdir& dir, const std::vector<std::string>& paths,
                                    std::size_t piece_rows, bool read_twice = true) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::optional<stream_plan> plan =
      plan_stream(paths, bytes, none, read_twice ? 0 : read_whole_below);
  if (!plan) return std::nullopt;
  piece_writer out(dir.path() + "/streamed.csv");
  stream_master(paths, std::move(*plan), bytes, out, piece_rows);
  return dir.read("streamed.csv");
}

void expect_same_master(const files& runs) {
  workdir dir;
  std::vector<std::string> paths = write_runs(dir, runs);
  std::string whole = in_memory(paths);
  for (bool read_twice : {true, false}) {
    for (std::size_t piece_rows : {1, 2, 3, 1000}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece_rows) + (read_twice ? ", read twice" : ""));
      std::optional<std::string> master = streamed(dir, paths, piece_rows, read_twice);
      ASSERT_TRUE(master.has_value()) << "the runs do not stream";
      EXPECT_EQ(*master, whole);
    }
  }
}

// A run of the six statistics and more columns, by rows of fields.
std::string run(const std::string& extra_header, const std::vector<std::string>& rows) {
  std::string text = run_header + extra_header + "\n";
  for (const std::string& r : rows)
    text += r + "\n";
  return text;
}

TEST(StreamedMaster, IsTheMasterBuiltInMemory) {
  struct case_ {
    const char* name;
    files runs;
  };
  const case_ cases[] = {
      {"integers, reals and text",
       {{"a.csv", run(",Node,Length", {"0,0,1,1.5,-2,0.25,3,n0,0.1", "1,1,0,2.5,-3,1e-05,4,n1,",
                                       "2,1,1,3,4,5,6,n2,1e300"})},
        {"b.csv", run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2", "2,1,0,3,3,3,3"})}}},
      {"a kind that only a later piece shows",
       {{"a.csv",
         run(",Late,Missing,Flag,Zero", {"0,0,0,1,1,1,1,5,1,true,-0", "1,0,0,1,1,1,1,6,2,false,-0",
                                         "2,0,0,1,1,1,1,x,,TRUE,1.5"})},
        {"b.csv", run("", {"0,0,0,1,1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,NA,1"})}}},
      {"-0 among integers with a missing cell",
       {{"a.csv", run(",W", {"0,0,0,1,1,1,1,-0", "1,0,0,1,1,1,1,3", "2,0,0,1,1,1,1,NA"})}}},
      {"booleans with a missing cell in a later piece",
       {{"a.csv", run(",B", {"0,true,true,1,1,1,1,True", "1,false,true,1,1,1,1,false",
                             "2,true,false,1,1,1,1,"})},
        {"b.csv", run("", {"0,true,0,1,1,1,1", "1,true,1,1,1,1,1", "2,false,,1,1,1,1"})}}},
      {"quotes, line breaks and CR LF",
       {{"a.csv", "ID," + stat_columns + ",\"Note, long\"\r\n0,0,0,1,1,1,1,\"two\nlines\"\r\n" +
                      "1,0,0,1,1,1,1,\"say \"\"hi\"\"\"\r\n2,0,0,1,1,1,1,plain\r\n"},
        {"b.csv", run("", {"0,0,0,\"1\",1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,1,1"})}}},
      {"large integers and short rows",
       {{"a.csv", run(",Big", {"0,9007199254740993,0,1,1,1,1,9223372036854775807", "1,1,0,1,1,1",
                               "2,1,0,1,1,1,1,-9223372036854775808"})},
        {"b.csv", run("", {"0,1,1,1,1,1,1", "1,1,1,1,1,1,1", "2,1,1,1,1,1,1"})}}},
      {"text statistics, summed and laid out",
       {{"a.csv", run("", {"0,a,b,x,y,z,w", "1,c,,x,y,z,w", "2,e,f,x,y,z,w"})},
        {"b.csv", run("", {"0,A,B,1,1,1,1", "1,C,D,1,1,1,1", "2,E,F,1,1,1,1"})}}},
      {"repeated and empty header names",
       {{"a.csv",
         "ID," + stat_columns + ",x,x,,x.1\n0,0,0,1,1,1,1,a,b,c,d\n1,0,0,1,1,1,1,e,f,g,h\n"}}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    expect_same_master(c.runs);
  }
}

// Random runs over a vocabulary that meets every kind, with missing cells
// and fields that need quotes, in two to four runs of equal length.
TEST(StreamedMaster, IsTheMasterBuiltInMemoryForRandomRuns) {
  const std::vector<std::string> vocabulary = {"0",
                                               "1",
                                               "-0",
                                               "7",
                                               "+3",
                                               "-12",
                                               "1.5",
                                               "-0.0",
                                               "2e3",
                                               "1e-300",
                                               "NA",
                                               "",
                                               "nan",
                                               "true",
                                               "False",
                                               "x",
                                               "y z",
                                               "\"a,b\"",
                                               "\"c\nd\"",
                                               "9223372036854775807",
                                               "123456789012345678901",
                                               " 4 ",
                                               "0.1",
                                               "inf"};
  std::mt19937 random(7);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int failed = 0;
  const int trials = 60;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::size_t rows = 1 + pick(6), runs_count = 1 + pick(3);
    // Each column draws from a few words, so that kinds often hold.
    std::vector<std::vector<std::string>> words(8);
    for (auto& w : words) {
      for (int k = 0; k < 3; ++k)
        w.push_back(vocabulary[pick(vocabulary.size())]);
    }
    files runs;
    for (std::size_t i = 0; i < runs_count; ++i) {
      std::string text = run_header + (i == 0 ? ",Extra" : "") + "\n";
      for (std::size_t r = 0; r < rows; ++r) {
        text += std::to_string(r);
        for (std::size_t col = 0; col < (i == 0 ? 7u : 6u); ++col)
          text += "," + words[col][pick(3)];
        text += "\n";
      }
      runs.push_back({"r" + std::to_string(i) + ".csv", text});
    }
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, runs);
    std::string whole;
    try {
      whole = in_memory(paths);
    } catch (const error&) {
      // Both ways fail alike.
      ++failed;
      EXPECT_THROW(streamed(dir, paths, 2), error);
      continue;
    }
    for (std::size_t piece_rows : {1, 4}) {
      for (bool read_twice : {true, false}) {
        std::optional<std::string> master = streamed(dir, paths, piece_rows, read_twice);
        ASSERT_TRUE(master.has_value());
        EXPECT_EQ(*master, whole) << runs[0].second;
      }
    }
  }
  // Most trials make a master: the comparison is not vacuous.
  EXPECT_LT(failed, trials / 2);
}

TEST(StreamedMaster, StreamsOnlyRunsNumberedAlike) {
  const std::string two = run("", {"0,0,0,1,1,1,1", "1,0,0,1,1,1,1"});
  struct case_ {
    const char* name;
    files runs;
    bool streams;
  };
  const case_ cases[] = {
      {"positional runs", {{"a.csv", two}, {"b.csv", two}}, true},
      {"a later run without ID",
       {{"a.csv", two}, {"b.csv", stat_columns + "\n0,0,1,1,1,1\n1,0,1,1,1,1\n"}},
       true},
      {"a later run with other IDs",
       {{"a.csv", two}, {"b.csv", run("", {"5,0,0,1,1,1,1", "6,0,0,1,1,1,1"})}},
       true},
      {"shuffled keys", {{"a.csv", run("", {"1,0,0,1,1,1,1", "0,0,0,1,1,1,1"})}}, false},
      {"keys from 1", {{"a.csv", run("", {"1,0,0,1,1,1,1", "2,0,0,1,1,1,1"})}}, false},
      {"text keys", {{"a.csv", run("", {"n0,0,0,1,1,1,1", "n1,0,0,1,1,1,1"})}}, false},
      {"real keys", {{"a.csv", run("", {"0.0,0,0,1,1,1,1", "1.0,0,0,1,1,1,1"})}}, false},
      {"labelled rows", {{"a.csv", two}, {"b.csv", run("", {"0,0,0,0,1,1,1,1"})}}, false},
      {"a first run without rows", {{"a.csv", run("", {})}, {"b.csv", two}}, false},
      {"runs of other lengths", {{"a.csv", two}, {"b.csv", run("", {"0,0,0,1,1,1,1"})}}, false},
      {"a first run without ID", {{"a.csv", stat_columns + "\n0,0,1,1,1,1\n"}}, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, c.runs);
    run_bytes bytes(paths);
    progress none(paths.size(), false);
    for (std::size_t whole_below : {std::size_t{0}, read_whole_below})
      EXPECT_EQ(plan_stream(paths, bytes, none, whole_below).has_value(), c.streams);
  }
}

TEST(StreamedMaster, FailsWhenARunChangesBetweenThePasses) {
  const std::string three = run("", {"0,0,0,1,1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,1,1"});
  const std::pair<const char*, std::string> changes[] = {
      {"rewritten alike but later", three},
      {"grown", three + "3,0,0,1,1,1,1\n"},
      {"replaced by another file", "<rename>"},
  };
  for (const auto& [name, content] : changes) {
    SCOPED_TRACE(name);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, {{"a.csv", three}, {"b.csv", three}});
    run_bytes bytes(paths);
    progress none(paths.size(), false);
    // Read twice, as a large run is.
    std::optional<stream_plan> plan = plan_stream(paths, bytes, none, 0);
    ASSERT_TRUE(plan.has_value());
    if (content == "<rename>") {
      dir.write("new.csv", three);
      ASSERT_EQ(::rename((dir.path() + "/new.csv").c_str(), paths[1].c_str()), 0);
    } else {
      // A modification time apart from the first pass's, whatever the clock's grain.
      dir.write("b.csv", content);
      timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, paths[1].c_str(), times, 0), 0);
    }
    piece_writer out(dir.path() + "/streamed.csv");
    try {
      stream_master(paths, std::move(*plan), bytes, out, 2);
      ADD_FAILURE() << "no error";
    } catch (const error& e) {
      EXPECT_EQ(std::string(e.what()), paths[1] + ": the file changed while it was read");
    }
  }
}

// A count that overflows shows only in the second pass, once pieces of the
// master are written: the old master stays and nothing else is left.
TEST(StreamedMaster, ACountOverflowLeavesNoMaster) {
  workdir dir;
  std::vector<std::string> rows;
  for (int r = 0; r < 10; ++r)
    rows.push_back(std::to_string(r) + ",1,0,1,1,1,1");
  std::vector<std::string> big = rows;
  big.back() = "9,9223372036854775807,0,1,1,1,1";
  std::vector<std::string> paths =
      write_runs(dir, {{"a.csv", run("", rows)}, {"b.csv", run("", big)}});
  dir.write("master.csv", "ID,old\n0,kept\n");
  auto before = dir.snapshot();
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::optional<stream_plan> plan = plan_stream(paths, bytes, none, 0);
  ASSERT_TRUE(plan.has_value());
  try {
    piece_writer out(dir.path() + "/master.csv");
    stream_master(paths, std::move(*plan), bytes, out, 3);
    ADD_FAILURE() << "no error";
  } catch (const error& e) {
    EXPECT_EQ(std::string(e.what()),
              "\"No Sig Betas\" overflows: a sum exceeds the 64-bit integer range");
  }
  EXPECT_EQ(dir.snapshot(), before);
}

TEST(StreamedMaster, APipeAndACompressedRunStreamAmongFiles) {
  workdir dir;
  std::vector<std::string> rows;
  for (int r = 0; r < 3000; ++r)
    rows.push_back(std::to_string(r) + ",1,0," + std::to_string(r) + ".5,1,2,3");
  const std::string a = run(",Extra", [&] {
    std::vector<std::string> with_extra;
    for (const std::string& r : rows)
      with_extra.push_back(r + ",x");
    return with_extra;
  }());
  write_runs(dir, {{"a.csv", a}, {"b.csv", run("", rows)}, {"c.csv", run("", rows)}});
  test::pipe_source first(a);
  test::shell(dir, "gzip -n -k b.csv");
  test::run_options options;
  options.inherit_fds = {first.read_fd()};
  std::string streamed_master =
      test::expect_success(dir, {first.path(), "b.csv.gz", "c.csv"}, options);
  // As from plain files named alike.
  workdir plain;
  write_runs(plain, {{"a.csv", a}, {"b.csv", run("", rows)}, {"c.csv", run("", rows)}});
  std::string want = test::expect_success(plain, {"a.csv", "b.csv", "c.csv"});
  want = test::replace_all(want, " - a.csv", " - " + first.path());
  want = test::replace_all(want, " - b.csv", " - b.csv.gz");
  EXPECT_EQ(streamed_master, want);
}

}  // namespace
}  // namespace quenlay
