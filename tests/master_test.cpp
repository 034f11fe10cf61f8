// The master streamed from the runs' bytes against the master built in
// memory: the same bytes, whatever the pieces; and which runs stream.
#include "master.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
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

std::string in_memory(const std::vector<std::string>& paths, std::size_t threads = 1,
                      std::vector<std::string>* warnings = nullptr) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::vector<std::string> given;
  std::string master = format_table(master_in_memory(paths, bytes, none, given, threads));
  if (warnings != nullptr) *warnings = std::move(given);
  return master;
}

// The streamed master in pieces of `piece_rows`, or nothing when the runs
// do not stream. With `read_twice`, every run is read again in the second
// pass, as a large one is; otherwise these small runs are read whole in the
// first and cut into pieces. On several `threads`, the runs are surveyed
// and their pieces read at once.
std::optional<std::string> streamed(const workdir& dir, const std::vector<std::string>& paths,
                                    std::size_t piece_rows, bool read_twice = true,
                                    std::size_t threads = 1) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::optional<stream_plan> plan =
      plan_stream(paths, bytes, none, read_twice ? 0 : read_whole_below, threads);
  if (!plan) return std::nullopt;
  piece_writer out(dir.path() + "/streamed.csv", 1 << 20, threads);
  stream_master(paths, std::move(*plan), bytes, out, piece_rows, threads);
  return dir.read("streamed.csv");
}

// The master streamed on a guess of the kinds, in one pass on one thread
// and in pieces formed at once on several; nothing when the guess fails,
// which must then leave no file.
std::optional<std::string> guessed_master(const workdir& dir, const std::vector<std::string>& paths,
                                          std::size_t piece_rows, std::size_t threads,
                                          guessed& outcome,
                                          std::vector<std::string>* warnings = nullptr) {
  auto before = dir.snapshot();
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::string target = dir.path() + "/guessed.csv";
  auto make_writer = [&] { return std::make_unique<piece_writer>(target, 1 << 20, threads); };
  std::vector<std::string> given;
  outcome = threads == 1 ? stream_in_one_pass(paths, 1000, bytes, make_writer, given, piece_rows)
                         : stream_with_guessed_kinds(paths, bytes, none, make_writer, threads,
                                                     given, piece_rows);
  if (warnings != nullptr) *warnings = std::move(given);
  if (outcome != guessed::written) {
    EXPECT_EQ(dir.snapshot(), before) << "a failed guess left a file";
    return std::nullopt;
  }
  std::string master = dir.read("guessed.csv");
  std::remove(target.c_str());
  return master;
}

void expect_same_master(const files& runs, bool whole_piece_guessed = true) {
  workdir dir;
  std::vector<std::string> paths = write_runs(dir, runs);
  std::string whole = in_memory(paths);
  // On a guess of the kinds from the first piece: a whole piece holds it,
  // unless a column turns text in it.
  for (std::size_t threads : {1, 2}) {
    for (std::size_t piece_rows : {1, 2, 1000}) {
      SCOPED_TRACE("guessed in pieces of " + std::to_string(piece_rows) + ", " +
                   std::to_string(threads) + " threads");
      guessed outcome;
      std::optional<std::string> master = guessed_master(dir, paths, piece_rows, threads, outcome);
      if ((piece_rows == 1000 && whole_piece_guessed) || master) {
        ASSERT_TRUE(master.has_value()) << "the guess of a single piece failed";
        EXPECT_EQ(*master, whole);
      } else {
        EXPECT_EQ(outcome, guessed::wrong);
      }
    }
  }
  for (std::size_t threads : {1, 4}) {
    for (bool read_twice : {true, false}) {
      for (std::size_t piece_rows : {1, 2, 3, 1000}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece_rows) +
                     (read_twice ? ", read twice" : "") + ", " + std::to_string(threads) +
                     " threads");
        std::optional<std::string> master = streamed(dir, paths, piece_rows, read_twice, threads);
        ASSERT_TRUE(master.has_value()) << "the runs do not stream";
        EXPECT_EQ(*master, whole);
      }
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

struct fixture {
  const char* name;
  files runs;
  // A column turns text after other values within the first piece, which
  // a guess of the kinds gives up on, even for a single piece.
  bool text_after_values = false;
};

// Runs that stream, each meeting a kind or a form that pieces could split.
std::vector<fixture> fixtures() {
  return {
      {"integers, reals and text",
       {{"a.csv", run(",Node,Length", {"0,0,1,1.5,-2,0.25,3,n0,0.1", "1,1,0,2.5,-3,1e-05,4,n1,",
                                       "2,1,1,3,4,5,6,n2,1e300"})},
        {"b.csv", run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2", "2,1,0,3,3,3,3"})}}},
      {"a kind that only a later piece shows",
       {{"a.csv",
         run(",Late,Missing,Flag,Zero", {"0,0,0,1,1,1,1,5,1,true,-0", "1,0,0,1,1,1,1,6,2,false,-0",
                                         "2,0,0,1,1,1,1,x,,TRUE,1.5"})},
        {"b.csv", run("", {"0,0,0,1,1,1,1", "1,0,0,1,1,1,1", "2,0,0,1,1,NA,1"})}},
       true},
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
}

TEST(StreamedMaster, IsTheMasterBuiltInMemory) {
  for (const fixture& c : fixtures()) {
    SCOPED_TRACE(c.name);
    expect_same_master(c.runs, !c.text_after_values);
  }
}

// Random runs over a vocabulary that meets every kind, with missing cells
// and fields that need quotes, in one to three runs of equal length.
files random_runs(std::mt19937& random) {
  static const std::vector<std::string> vocabulary = {"0",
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
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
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
  return runs;
}

TEST(StreamedMaster, IsTheMasterBuiltInMemoryForRandomRuns) {
  std::mt19937 random(7);
  int failed = 0;
  const int trials = 60;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    files runs = random_runs(random);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, runs);
    std::string whole;
    try {
      whole = in_memory(paths);
    } catch (const error&) {
      // Both ways fail alike.
      ++failed;
      EXPECT_THROW(streamed(dir, paths, 2), error);
      guessed outcome;
      EXPECT_FALSE(guessed_master(dir, paths, 2, 1, outcome).has_value());
      continue;
    }
    for (std::size_t threads : {1, 2}) {
      guessed outcome;
      if (std::optional<std::string> master = guessed_master(dir, paths, 2, threads, outcome)) {
        EXPECT_EQ(*master, whole) << runs[0].second;
      }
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
    progress none(paths.size(), false);
    for (std::size_t threads : {1, 4}) {
      run_bytes bytes(paths);
      for (std::size_t whole_below : {std::size_t{0}, read_whole_below}) {
        EXPECT_EQ(plan_stream(paths, bytes, none, whole_below, threads).has_value(), c.streams)
            << threads << " threads";
      }
      guessed outcome;
      guessed_master(dir, paths, 0, threads, outcome);
      EXPECT_EQ(outcome, c.streams ? guessed::written : guessed::not_streamed)
          << threads << " threads, on a guess of the kinds";
    }
  }
}

TEST(StreamedMaster, SurveyedAtOnceFailsAsInOrder) {
  // Runs 2 and 4 are malformed, run 3 lacks a statistic: run 2's failure,
  // whatever the threads finish first.
  const std::string good = run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2"});
  files runs = {{"a.csv", good},
                {"b.csv", good},
                {"c.csv", run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2,9"})},
                {"d.csv", "ID,Sig Scalar\n0,1\n1,1\n"},
                {"e.csv", run("", {"0,1,1,1,\"open", "1,0,0,2,2,2,2"})}};
  workdir dir;
  std::vector<std::string> paths = write_runs(dir, runs);
  auto failure = [&](std::size_t threads) {
    run_bytes bytes(paths);
    progress none(paths.size(), false);
    try {
      plan_stream(paths, bytes, none, 0, threads);
    } catch (const error& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  std::string first = failure(1);
  EXPECT_NE(first.find("c.csv:3: expected 7 fields, saw 8"), std::string::npos) << first;
  for (int repeat = 0; repeat < 20; ++repeat)
    EXPECT_EQ(failure(4), first);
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

// A pipe and a compressed run among files, whose bytes cannot be read
// twice: kept from the first reading, for the second pass and for the
// survey that follows a guess of the kinds that fails. 70,000 rows make
// two pieces on one thread.
TEST(StreamedMaster, APipeAndACompressedRunStreamAmongFiles) {
  for (bool late_real : {false, true}) {
    SCOPED_TRACE(late_real ? "a count that turns real in the last piece" : "kinds that hold");
    workdir dir;
    std::vector<std::string> rows;
    for (int r = 0; r < 70000; ++r)
      rows.push_back(std::to_string(r) + ",1,0," + std::to_string(r) + ".5,1,2,3");
    const std::string a = run(",Extra", [&] {
      std::vector<std::string> with_extra;
      for (const std::string& r : rows)
        with_extra.push_back(r + ",x");
      return with_extra;
    }());
    std::vector<std::string> last = rows;
    if (late_real) last[69000] = "69000,0.5,0,1,1,1,1";
    write_runs(dir, {{"a.csv", a}, {"b.csv", run("", rows)}, {"c.csv", run("", last)}});
    test::shell(dir, "gzip -n -k b.csv");
    // As from plain files named alike.
    workdir plain;
    write_runs(plain, {{"a.csv", a}, {"b.csv", run("", rows)}, {"c.csv", run("", last)}});
    std::string want = test::expect_success(plain, {"a.csv", "b.csv", "c.csv"});
    for (const char* threads : {"1", "2"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      test::pipe_source first(a);
      test::run_options options;
      options.inherit_fds = {first.read_fd()};
      std::string streamed_master =
          test::expect_success(dir, {"-j", threads, first.path(), "b.csv.gz", "c.csv"}, options);
      std::string named = test::replace_all(want, " - a.csv", " - " + first.path());
      named = test::replace_all(named, " - b.csv", " - b.csv.gz");
      EXPECT_EQ(streamed_master, named);
    }
  }
}

// A run whose reading failed fails alike when asked for again, without
// being read again: a pipe read once cannot be read from its start.
TEST(RunBytes, ARunThatFailedToReadFailsAgainUnread) {
  workdir dir;
  std::vector<std::string> paths = {dir.path() + "/late.csv"};
  run_bytes bytes(paths);
  std::string first;
  try {
    bytes.of(0, false);
    ADD_FAILURE() << "a missing run reads";
  } catch (const error& e) {
    first = e.what();
  }
  dir.write("late.csv", run("", {"0,0,0,1,1,1,1"}));
  try {
    bytes.of(0, false);
    ADD_FAILURE() << "the run was read again";
  } catch (const error& e) {
    EXPECT_EQ(std::string(e.what()), first);
  }
}

// ---- Streaming on a guess of the kinds ----

// Two runs of 5,000 rows whose columns keep one kind throughout, but where
// a case puts another field at row 4,500: past the rows that the kinds are
// guessed from, in a later piece. Where the guess holds, the master and
// warnings are those built in memory; where it fails, or the runs cannot
// stream, nothing is written.
TEST(GuessedKinds, WriteTheMasterBuiltInMemoryOrNothing) {
  constexpr std::size_t rows = 5000, late = 4500;
  struct case_ {
    const char* name;
    std::size_t run;     // that the field goes in
    std::size_t column;  // 0 "ID", 1-6 the statistics, 7-9 the first run's own
    std::string field;   // "<longer>": the run has a row more instead
    guessed outcome;
  };
  const case_ cases[] = {
      {"kinds that hold throughout", 0, 0, "4500", guessed::written},
      {"a missing real among reals", 1, 3, "NA", guessed::written},
      {"a later run's ID that is not its row number", 1, 0, "9999", guessed::written},
      {"a missing count among integers", 0, 7, "NA", guessed::wrong},
      {"a real among a later run's integers", 1, 1, "0.5", guessed::wrong},
      {"a missing flag among booleans", 0, 8, "", guessed::wrong},
      {"text among reals", 1, 4, "x", guessed::wrong},
      {"a first run's ID that is not its row number", 0, 0, "9999", guessed::not_streamed},
      {"a later run longer", 1, 0, "<longer>", guessed::not_streamed},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    files runs;
    for (std::size_t i = 0; i < 2; ++i) {
      std::string text = run_header + (i == 0 ? ",Count,Flag,Note" : "") + "\n";
      for (std::size_t r = 0; r < rows; ++r) {
        std::string n = std::to_string(r);
        std::vector<std::string> fields = {n,
                                           std::to_string(r % 2),
                                           std::to_string(r / 2 % 2),
                                           n + ".25",
                                           "-" + std::to_string(r % 97) + ".5",
                                           "1",
                                           "2.5"};
        if (i == 0) {
          fields.insert(fields.end(),
                        {std::to_string(r % 7), r % 3 == 0 ? "true" : "False", "n" + n});
        }
        if (i == c.run && r == late && c.field != "<longer>") fields[c.column] = c.field;
        for (std::size_t f = 0; f < fields.size(); ++f)
          text += (f == 0 ? "" : ",") + fields[f];
        text += "\n";
      }
      if (i == c.run && c.field == "<longer>") text += "5000,0,0,1,1,1,1\n";
      runs.push_back({i == 0 ? "a.csv" : "b.csv", text});
    }
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, runs);
    std::vector<std::string> want_warnings;
    std::string want = in_memory(paths, 1, &want_warnings);
    // One thread in one pass; two in pieces formed at once; three, too few
    // pieces for that, a piece at a time. Nothing is left where the guess
    // fails.
    for (std::size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      guessed outcome;
      std::vector<std::string> warnings;
      std::optional<std::string> master =
          guessed_master(dir, paths, 1000, threads, outcome, &warnings);
      ASSERT_EQ(outcome, c.outcome);
      if (!master) continue;
      EXPECT_EQ(*master, want);
      EXPECT_EQ(warnings, want_warnings);
    }
  }
}

// Runs of 8.7 MB, counted in ranges of rows on the threads, with quoted
// notes over lines that look like rows, where a range may be guessed to
// begin: the master and warnings built in memory.
TEST(GuessedKinds, LargeRunsCountedInRangesGiveTheMasterBuiltInMemory) {
  constexpr std::size_t rows = 250000;
  files runs;
  for (std::size_t i = 0; i < 2; ++i) {
    std::string text = run_header + ",Note\n";
    for (std::size_t r = 0; r < rows; ++r) {
      // The later run's IDs part from its row numbers near its end.
      std::size_t id = i == 1 && r >= rows - 10 ? r + 1 : r;
      text += std::to_string(id) + "," + std::to_string(r % 2) + ",0," + std::to_string(r % 89) +
              ".5,-1.25," + std::to_string(r % 3) + ",2,";
      text += r % 7 == 0
                  ? "\"n, " + std::to_string(r) + "\n" + std::to_string(r + 1) + ",0,0,1,1,1,1,x\""
                  : "plain";
      text += "\n";
    }
    ASSERT_GT(text.size(), std::size_t{8} << 20);
    runs.push_back({i == 0 ? "a.csv" : "b.csv", text});
  }
  workdir dir;
  std::vector<std::string> paths = write_runs(dir, runs);
  std::vector<std::string> want_warnings;
  std::string want = in_memory(paths, 1, &want_warnings);
  ASSERT_EQ(want_warnings.size(), 1u);
  for (std::size_t threads : {2, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    guessed outcome;
    std::vector<std::string> warnings;
    std::optional<std::string> master =
        guessed_master(dir, paths, 1000, threads, outcome, &warnings);
    ASSERT_EQ(outcome, guessed::written);
    EXPECT_TRUE(*master == want) << "the masters differ";
    EXPECT_EQ(warnings, want_warnings);
  }
}

// ---- The master built in memory on several threads ----

// The master built in memory on `threads` threads with its warnings, or the
// diagnostic that it fails with.
std::string in_memory_or_failure(const std::vector<std::string>& paths, std::size_t threads) {
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::vector<std::string> warnings;
  try {
    std::string master = format_table(master_in_memory(paths, bytes, none, warnings, threads));
    for (const std::string& w : warnings)
      master += "warning: " + w + "\n";
    return master;
  } catch (const error& e) {
    return std::string("failure: ") + e.what();
  }
}

bool is_failure(const std::string& outcome) {
  return outcome.starts_with("failure: ");
}

// The outcome on one thread, after checking that 2, 3 and 8 give it too.
std::string same_at_every_thread_count(const std::vector<std::string>& paths) {
  const std::string one = in_memory_or_failure(paths, 1);
  for (std::size_t threads : {2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::string got = in_memory_or_failure(paths, threads);
    // Failures are shown whole; masters only where they part.
    if (is_failure(one) || is_failure(got)) {
      EXPECT_EQ(got, one);
    } else if (got != one) {
      std::size_t at =
          std::mismatch(one.begin(), one.end(), got.begin(), got.end()).first - one.begin();
      std::size_t from = at < 200 ? 0 : at - 200;
      ADD_FAILURE() << "the masters part at byte " << at << " of " << one.size() << " and "
                    << got.size() << ":\n"
                    << one.substr(from, 400) << "\n----\n"
                    << got.substr(from, 400);
    }
  }
  return one;
}

TEST(InMemoryMaster, IsTheSameAtEveryThreadCount) {
  for (const fixture& c : fixtures()) {
    SCOPED_TRACE(c.name);
    workdir dir;
    EXPECT_FALSE(is_failure(same_at_every_thread_count(write_runs(dir, c.runs))));
  }
  std::mt19937 random(11);
  for (int trial = 0; trial < 40; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    workdir dir;
    same_at_every_thread_count(write_runs(dir, random_runs(random)));
  }
}

// A run as a generator writes it, with where each data row begins.
struct generated_run {
  std::string text;
  std::vector<std::size_t> row_starts;
};

struct run_shape {
  std::size_t rows = 0;
  bool first = false;           // every column is kept, and the first run has more of them
  bool labelled = false;        // one leading field more than the header labels each row
  bool crlf = false;            // CR LF line ends
  std::size_t note_every = 3;   // a quoted note on one row in so many
  std::size_t note_bytes = 80;  // about the most that one takes
};

// A random run: statistics whose kinds change in the last rows (integers
// that turn real or missing), and a note that is now and then quoted and
// holds commas, doubled quotes, and LF and CR LF line breaks followed by
// what looks like a row, so that a reader that guesses where rows begin is
// misled. A first run adds a count that turns text late, booleans that
// meet a missing cell late and a column missing until late. Labels are the
// row numbers shuffled, a few in real form.
generated_run generate_run(std::mt19937& random, const run_shape& shape) {
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  auto real = [&] {
    return (pick(2) ? "-" : "") + std::to_string(pick(100)) + "." + std::to_string(pick(100000));
  };
  const std::string end = shape.crlf ? "\r\n" : "\n";
  generated_run run;
  std::string& t = run.text;
  t = run_header + (shape.first ? ",Note,Count,Flag,Sparse" : ",Note") + end;
  std::vector<std::size_t> labels(shape.rows);
  std::iota(labels.begin(), labels.end(), 0);
  std::shuffle(labels.begin(), labels.end(), random);
  const std::size_t late = shape.rows - shape.rows / 16;
  for (std::size_t r = 0; r < shape.rows; ++r) {
    run.row_starts.push_back(t.size());
    bool is_late = r >= late;
    if (shape.labelled) t += std::to_string(labels[r]) + (pick(40) == 0 ? ".0," : ",");
    t += std::to_string(r);
    t += "," + std::to_string(pick(2));
    t += "," + (is_late && pick(8) == 0 ? std::string("NA") : std::to_string(pick(2)));
    t += "," + real();
    t += "," + std::to_string(static_cast<int>(pick(2000)) - 1000);
    t += "," + (pick(10) == 0 ? std::string() : real());
    t += "," + std::to_string(pick(9)) + (is_late && pick(4) == 0 ? ".5" : "");
    t += ",";
    if (shape.note_every != 0 && pick(shape.note_every) == 0) {
      std::string note = "\"row " + std::to_string(r) + ", said \"\"hé\"\"";
      std::size_t want = pick(shape.note_bytes);
      while (note.size() < want) {
        note += pick(2) ? "\n" : "\r\n";
        note += std::to_string(r + 1) + ",1,0,0.5,1,2,3" + (pick(3) == 0 ? "\"\"" : "");
      }
      t += note + "\"";
    } else {
      t += pick(2) ? "plain" : "";
    }
    if (shape.first) {
      static const char* const forms[] = {"7", "+3", "007", "-0", "12"};
      t += "," + (is_late && pick(20) == 0 ? std::string("many") : forms[pick(5)]);
      t += "," + (is_late && pick(10) == 0 ? std::string("NA") : pick(2) ? "true" : "False");
      t += "," + (is_late ? real() : std::string());
    }
    t += end;
  }
  return run;
}

// Random sets of small runs with quotes, line breaks, CR LF and labels, of
// lengths apart, some with a fault: the outcome is the same at every thread
// count, a failure being the one that reading in order meets first.
TEST(InMemoryMaster, IsTheSameAtEveryThreadCountForQuotedLabelledRuns) {
  std::mt19937 random(5);
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  };
  int failed = 0;
  const int trials = 60;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    files runs;
    std::size_t count = 1 + pick(7);
    for (std::size_t i = 0; i < count; ++i) {
      run_shape shape;
      shape.rows = 1 + pick(40);
      shape.first = i == 0;
      shape.labelled = pick(3) == 0;
      shape.crlf = pick(2) == 0;
      shape.note_every = 1 + pick(3);
      generated_run g = generate_run(random, shape);
      // One run in six has a fault of its own.
      switch (pick(36)) {
        case 0:  // a row too long, or a first row labelled by two fields
          g.text.insert(g.row_starts[pick(g.row_starts.size())], "1,2,");
          break;
        case 1:
          g.text.insert(g.row_starts[pick(g.row_starts.size())], "\xC3(");
          break;
        case 2:
          g.text += "\"never closed" + std::string(shape.crlf ? "\r\n" : "\n");
          break;
        case 3:
          g.text = test::replace_all(g.text, "Z Scalar", "Z scalar");
          break;
        case 4:  // a statistic that is text here only: the assembly fails
          g.text.insert(g.row_starts.back() + g.text.substr(g.row_starts.back()).find(',') + 1,
                        "x");
          break;
        case 5:
          g.text.clear();
          break;
      }
      runs.push_back({"run" + std::to_string(i + 1) + ".csv", g.text});
    }
    workdir dir;
    if (is_failure(same_at_every_thread_count(write_runs(dir, runs)))) ++failed;
  }
  // Both outcomes are met often.
  EXPECT_GT(failed, trials / 10);
  EXPECT_LT(failed, trials * 9 / 10);
}

// Runs large enough to be read in several ranges of rows on several
// threads: one of about 10 MB with CR LF line ends, quoted notes over many
// lines and kinds that change in its last rows, alone and among smaller
// runs of other lengths, and a labelled one as large.
TEST(InMemoryMaster, IsTheSameAtEveryThreadCountForLargeRuns) {
  std::mt19937 random(3);
  run_shape large;
  large.rows = 48000;
  large.note_every = 2;
  large.note_bytes = 600;
  run_shape small;
  small.rows = 3000;

  run_shape first = large;
  first.first = true;
  first.crlf = true;
  run_shape labelled = small;
  labelled.labelled = true;
  run_shape shorter = small;
  shorter.rows = 2000;
  std::string big_first = generate_run(random, first).text;
  ASSERT_GT(big_first.size(), std::size_t{8} << 20);
  {
    SCOPED_TRACE("a large run alone, every thread for its ranges");
    workdir dir;
    same_at_every_thread_count(write_runs(dir, {{"large.csv", big_first}}));
  }
  {
    SCOPED_TRACE("a large first run among others");
    workdir dir;
    same_at_every_thread_count(
        write_runs(dir, {{"large.csv", big_first},
                         {"labelled.csv", generate_run(random, labelled).text},
                         {"short.csv", generate_run(random, shorter).text}}));
  }
  {
    // On two threads, the third is one more than may wait to be read in
    // ranges, and is read in order.
    SCOPED_TRACE("three large runs, their ranges read from one list");
    std::string later = generate_run(random, large).text;
    std::string last = generate_run(random, large).text;
    ASSERT_GT(later.size(), std::size_t{8} << 20);
    ASSERT_GT(last.size(), std::size_t{8} << 20);
    workdir dir;
    same_at_every_thread_count(write_runs(dir, {{"large.csv", big_first},
                                                {"short.csv", generate_run(random, shorter).text},
                                                {"later.csv", later},
                                                {"last.csv", last}}));
  }
  {
    SCOPED_TRACE("a large labelled later run");
    run_shape first_small = small;
    first_small.first = true;
    run_shape big_labelled = large;
    big_labelled.labelled = true;
    workdir dir;
    same_at_every_thread_count(
        write_runs(dir, {{"first.csv", generate_run(random, first_small).text},
                         {"large.csv", generate_run(random, big_labelled).text},
                         {"short.csv", generate_run(random, shorter).text}}));
  }
}

// Faults in the large run, in one range or in two: the diagnostic, and the
// line it names, are those of reading in order.
TEST(InMemoryMaster, FailsInALargeRunAsReadingInOrderWould) {
  std::mt19937 random(4);
  run_shape shape;
  shape.rows = 48000;
  shape.first = true;
  shape.crlf = true;
  shape.note_every = 2;
  shape.note_bytes = 600;
  const generated_run large = generate_run(random, shape);
  const std::size_t rows = large.row_starts.size();
  struct fault {
    std::size_t row;   // the row that it begins; past the last, the end
    std::string text;  // inserted there
  };
  struct case_ {
    const char* name;
    std::vector<fault> faults;  // from the last
    std::string fragment;       // in the diagnostic; LINE: the first fault's
  };
  const case_ cases[] = {
      {"a row too long", {{rows * 6 / 10, "1,2,"}}, "large.csv:LINE: expected 11 fields, saw 13"},
      {"invalid UTF-8", {{rows * 3 / 4, "\xFF"}}, "not valid UTF-8 at byte"},
      {"a quoted field never closed",
       {{rows, "\"open\r\n"}},
       "large.csv: quoted field opened on line LINE is never closed"},
      {"a row too long late and a bad byte early",
       {{rows * 8 / 10, "1,2,"}, {rows * 3 / 10, "\xFF"}},
       "not valid UTF-8 at byte"},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = large.text;
    for (const fault& f : c.faults)
      text.insert(f.row < rows ? large.row_starts[f.row] : text.size(), f.text);
    workdir dir;
    // Alone, so that every thread may go to its ranges.
    std::string outcome = same_at_every_thread_count(write_runs(dir, {{"large.csv", text}}));
    // Lines are records: the header is line 1, row r line r + 2.
    std::string line = std::to_string(c.faults.back().row + 2);
    EXPECT_TRUE(is_failure(outcome));
    EXPECT_NE(outcome.find(test::replace_all(c.fragment, "LINE", line)), std::string::npos)
        << outcome;
    if (c.fragment.find("LINE") == std::string::npos) {
      EXPECT_NE(outcome.find("(line " + line + ")"), std::string::npos) << outcome;
    }
  }
  {
    // Two large runs read at once, the later failing early and the first
    // late: the first run's failure is reported.
    SCOPED_TRACE("two large runs");
    std::string first = large.text;
    first.insert(large.row_starts[rows * 9 / 10], "1,2,");
    run_shape later_shape = shape;
    later_shape.first = false;
    std::string later = generate_run(random, later_shape).text;
    later.insert(later.find('\n') + 1, "\xFF");
    ASSERT_GT(later.size(), std::size_t{8} << 20);
    workdir dir;
    std::string outcome =
        same_at_every_thread_count(write_runs(dir, {{"large.csv", first}, {"later.csv", later}}));
    EXPECT_NE(outcome.find("large.csv:" + std::to_string(rows * 9 / 10 + 2) + ": expected"),
              std::string::npos)
        << outcome;
  }
}

}  // namespace
}  // namespace quenlay
