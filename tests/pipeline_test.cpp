// The master streamed a piece of rows at a time, against the master built
// in memory: the same bytes and warnings however the kinds are learnt and
// the pieces cut, or nothing written; and the failures of reading in order.
#include "pipeline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "keyed_merge.h"
#include "progress.h"
#include "support/e2e.h"
#include "support/fixtures.h"
#include "support/random_runs.h"
#include "support/same_everywhere.h"
#include "table/writer.h"

namespace quenlay {
namespace {

using test::files;
using test::fixture;
using test::fixtures;
using test::in_memory_or_failure;
using test::is_failure;
using test::replace_all;
using test::run;
using test::run_header;
using test::stat_columns;
using test::with_warnings;
using test::workdir;
using test::write_runs;

const char* name_of(kinds_from kinds) {
  switch (kinds) {
    case kinds_from::first_piece:
      return "kinds from the first piece";
    case kinds_from::first_rows:
      return "kinds from the first rows";
    case kinds_from::survey:
      break;
  }
  return "kinds surveyed";
}

constexpr kinds_from every_kinds[] = {kinds_from::first_piece, kinds_from::first_rows,
                                      kinds_from::survey};

// What streaming came to: the outcome and, once written, the master with
// its warnings; a failure instead where it failed.
struct streamed_master {
  std::optional<streamed> outcome;  // none: it failed
  std::string text;
};

plan plan_of(kinds_from kinds, std::size_t threads) {
  return {false, kinds, (threads > 1 ? std::size_t{1} : std::size_t{8}) << 20};
}

// Streams the master of `paths` with `kinds` on `threads` threads, in
// pieces of `piece_rows` (0: sized as usual), into `dir`. Nothing may be
// left in `dir` unless it is written.
streamed_master stream(const workdir& dir, const std::vector<std::string>& paths, kinds_from kinds,
                       std::size_t threads, std::size_t piece_rows = 0) {
  auto before = dir.snapshot();
  run_bytes bytes(paths);
  progress none(paths.size(), false);
  std::string target = dir.path() + "/streamed.csv";
  writer_maker make_writer = [&] {
    return std::make_unique<piece_writer>(target, 1 << 20, threads);
  };
  master_report report;
  streamed_master result;
  try {
    result.outcome = stream_master(paths, plan_of(kinds, threads), threads, 1000, bytes, none,
                                   make_writer, report, piece_rows);
  } catch (const error& e) {
    result.text = std::string("failure: ") + e.what();
  }
  if (result.outcome == streamed::written) {
    result.text = with_warnings(dir.read("streamed.csv"), report.warnings);
    std::remove(target.c_str());
  } else {
    EXPECT_EQ(dir.snapshot(), before) << "what failed to stream left a file";
  }
  return result;
}

TEST(StreamedMaster, IsTheMasterBuiltInMemory) {
  for (const fixture& c : fixtures()) {
    SCOPED_TRACE(c.name);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, c.runs);
    const std::string want = in_memory_or_failure(paths);
    ASSERT_FALSE(is_failure(want)) << want;
    for (kinds_from kinds : every_kinds) {
      for (std::size_t threads : {1, 2, 4}) {
        for (std::size_t piece_rows : {1, 2, 3, 1000}) {
          SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) +
                       " threads, pieces of " + std::to_string(piece_rows));
          streamed_master got = stream(dir, paths, kinds, threads, piece_rows);
          // A guess holds when it is made from every row, unless a column
          // turns text after other values there; any guess may fail on
          // fewer, but never writes what is not the master.
          bool from_all_rows = kinds != kinds_from::first_piece || piece_rows == 1000;
          if (kinds == kinds_from::survey || (from_all_rows && !c.text_after_values)) {
            ASSERT_EQ(got.outcome, streamed::written) << got.text;
          } else if (got.outcome != streamed::written) {
            EXPECT_EQ(got.outcome, streamed::wrong_guess) << got.text;
            continue;
          }
          EXPECT_EQ(got.text, want);
        }
      }
    }
  }
}

TEST(StreamedMaster, IsTheMasterBuiltInMemoryForRandomRuns) {
  std::mt19937 random(7);
  int failed = 0, guessed = 0, written_on_a_guess = 0;
  const int trials = 60;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    files runs = test::random_runs(random);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, runs);
    const std::string want = in_memory_or_failure(paths);
    if (is_failure(want)) ++failed;
    for (kinds_from kinds : every_kinds) {
      for (std::size_t threads : {1, 2}) {
        for (std::size_t piece_rows : {1, 4}) {
          SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) +
                       " threads, pieces of " + std::to_string(piece_rows));
          streamed_master got = stream(dir, paths, kinds, threads, piece_rows);
          if (kinds != kinds_from::survey) {
            ++guessed;
            // A failure of the assembly waits for the kinds of the whole.
            if (got.outcome == streamed::wrong_guess) continue;
            ++written_on_a_guess;
          }
          EXPECT_EQ(got.text, want) << runs[0].second;
        }
      }
    }
  }
  // Both ways are met often: the comparisons are not vacuous. The words
  // often turn a column text after other values, which no guess holds.
  EXPECT_LT(failed, trials / 2);
  EXPECT_GT(written_on_a_guess, guessed / 8);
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
      {"IDs in other forms of the row numbers",
       {{"a.csv", run("", {"+0,0,0,1,1,1,1", "01,0,0,1,1,1,1"})}},
       true},
      {"shuffled keys", {{"a.csv", run("", {"1,0,0,1,1,1,1", "0,0,0,1,1,1,1"})}}, false},
      {"keys from 1", {{"a.csv", run("", {"1,0,0,1,1,1,1", "2,0,0,1,1,1,1"})}}, false},
      {"text keys", {{"a.csv", run("", {"n0,0,0,1,1,1,1", "n1,0,0,1,1,1,1"})}}, false},
      {"real keys", {{"a.csv", run("", {"0.0,0,0,1,1,1,1", "1.0,0,0,1,1,1,1"})}}, false},
      {"labelled rows", {{"a.csv", two}, {"b.csv", run("", {"0,0,0,0,1,1,1,1"})}}, false},
      {"a first run without rows", {{"a.csv", run("", {})}, {"b.csv", two}}, false},
      {"a later run without rows", {{"a.csv", two}, {"b.csv", run("", {})}}, false},
      {"a later run shorter", {{"a.csv", two}, {"b.csv", run("", {"0,0,0,1,1,1,1"})}}, false},
      {"a later run longer", {{"a.csv", two}, {"b.csv", two + "2,0,0,1,1,1,1\n"}}, false},
      {"a first run without ID", {{"a.csv", stat_columns + "\n0,0,1,1,1,1\n"}}, false},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, c.runs);
    for (kinds_from kinds : every_kinds) {
      for (std::size_t threads : {1, 4}) {
        for (std::size_t piece_rows : {1, 0}) {
          SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) +
                       " threads, pieces of " + std::to_string(piece_rows));
          streamed_master got = stream(dir, paths, kinds, threads, piece_rows);
          EXPECT_EQ(got.outcome, c.streams ? streamed::written : streamed::not_streamed)
              << got.text;
        }
      }
    }
  }
}

// Runs 3 and 5 are malformed, run 4 lacks a statistic: run 3's failure,
// however the runs are read and whatever the threads finish first.
TEST(StreamedMaster, FailsAsReadingTheRunsInOrderWould) {
  const std::string good = run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2"});
  files runs = {{"a.csv", good},
                {"b.csv", good},
                {"c.csv", run("", {"0,1,1,1,1,1,1", "1,0,0,2,2,2,2,9"})},
                {"d.csv", "ID,Sig Scalar\n0,1\n1,1\n"},
                {"e.csv", run("", {"0,1,1,1,\"open", "1,0,0,2,2,2,2"})}};
  workdir dir;
  std::vector<std::string> paths = write_runs(dir, runs);
  const std::string want = in_memory_or_failure(paths);
  ASSERT_NE(want.find("c.csv:3: expected 7 fields, saw 8"), std::string::npos) << want;
  for (kinds_from kinds : every_kinds) {
    for (std::size_t threads : {1, 4}) {
      for (std::size_t piece_rows : {1, 0}) {
        SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) +
                     " threads, pieces of " + std::to_string(piece_rows));
        for (int repeat = 0; repeat < (threads > 1 ? 5 : 1); ++repeat)
          EXPECT_EQ(stream(dir, paths, kinds, threads, piece_rows).text, want);
      }
    }
  }
}

// A run of `rows` rows of about 30 bytes each, with a count column.
std::string numbered_run(std::size_t rows, const std::string& last = "") {
  std::string text = run_header + "\n";
  for (std::size_t r = 0; r < rows; ++r) {
    text += r + 1 == rows && !last.empty()
                ? last
                : std::to_string(r) + ",1,0,1.5,2.25,3," + std::to_string(r % 10);
    text += "\n";
  }
  return text;
}

// Runs over the size that a survey reads whole, so that the second pass
// reads their bytes again. A file renamed over a run's path is not the file
// read, which is still as it was.
TEST(StreamedMaster, FailsWhenARunChangesBetweenThePasses) {
  const std::string runs = numbered_run(50000);
  ASSERT_GT(runs.size(), read_whole_below);
  const std::pair<const char*, std::string> changes[] = {
      {"rewritten alike but later", runs},
      {"grown", runs + "50000,0,0,1,1,1,1\n"},
      {"replaced by another file", "<rename>"},
  };
  for (kinds_from kinds : {kinds_from::first_rows, kinds_from::survey}) {
    for (const auto& [name, content] : changes) {
      SCOPED_TRACE(std::string(name_of(kinds)) + ", " + name);
      workdir dir;
      std::vector<std::string> paths = write_runs(dir, {{"a.csv", runs}, {"b.csv", runs}});
      const std::string as_read = in_memory_or_failure(paths);
      run_bytes bytes(paths);
      progress none(paths.size(), false);
      master_stream stream(paths, 2, bytes, none);
      ASSERT_EQ(stream.learn(plan_of(kinds, 2)), std::nullopt);
      if (content == "<rename>") {
        dir.write("new.csv", numbered_run(50000, "49999,0,0,9,9,9,9"));
        ASSERT_EQ(::rename((dir.path() + "/new.csv").c_str(), paths[1].c_str()), 0);
      } else {
        // A modification time apart from the first pass's, whatever the clock's grain.
        dir.write("b.csv", content);
        timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, paths[1].c_str(), times, 0), 0);
      }
      writer_maker make_writer = [&] {
        return std::make_unique<piece_writer>(dir.path() + "/streamed.csv");
      };
      if (content == "<rename>") {
        EXPECT_EQ(stream.write(0, make_writer, 2000), streamed::written);
        EXPECT_TRUE(dir.read("streamed.csv") == as_read) << "not the master of the runs as read";
        continue;
      }
      try {
        stream.write(0, make_writer, 2000);
        ADD_FAILURE() << "no error";
      } catch (const error& e) {
        EXPECT_EQ(std::string(e.what()), paths[1] + ": the file changed while it was read");
      }
      EXPECT_FALSE(dir.exists("streamed.csv"));
    }
  }
}

// A count that overflows shows only once pieces of the master are written:
// surveyed, it fails, and on a guess of the kinds the kinds of the whole
// must tell first. Nothing is left either way.
TEST(StreamedMaster, ACountOverflowLeavesNoMaster) {
  workdir dir;
  std::vector<std::string> rows;
  for (int r = 0; r < 10; ++r)
    rows.push_back(std::to_string(r) + ",1,0,1,1,1,1");
  std::vector<std::string> big = rows;
  big.back() = "9,9223372036854775807,0,1,1,1,1";
  std::vector<std::string> paths =
      write_runs(dir, {{"a.csv", run("", rows)}, {"b.csv", run("", big)}});
  const std::string want = in_memory_or_failure(paths);
  ASSERT_EQ(want, "failure: \"No Sig Betas\" overflows: a sum exceeds the 64-bit integer range");
  for (kinds_from kinds : every_kinds) {
    for (std::size_t threads : {1, 2}) {
      SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) + " threads");
      streamed_master got = stream(dir, paths, kinds, threads, 3);
      if (kinds == kinds_from::survey) {
        EXPECT_EQ(got.text, want);
      } else {
        EXPECT_EQ(got.outcome, streamed::wrong_guess) << got.text;
      }
    }
  }
}

// Writing that fails, here on a full disk, fails the stream at once: it is
// no wrong guess, which would read every run again.
TEST(StreamedMaster, AFailureToWriteIsNoWrongGuess) {
  workdir dir;
  std::vector<std::string> paths =
      write_runs(dir, {{"a.csv", numbered_run(5000)}, {"b.csv", numbered_run(5000)}});
  for (kinds_from kinds : every_kinds) {
    for (std::size_t threads : {1, 3}) {
      SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) + " threads");
      int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(full, 0);
      run_bytes bytes(paths);
      progress none(paths.size(), false);
      writer_maker make_writer = [&] {
        return std::make_unique<piece_writer>(full, "the full disk", 1 << 10, threads);
      };
      master_report report;
      try {
        stream_master(paths, plan_of(kinds, threads), threads, 0, bytes, none, make_writer, report,
                      1024);
        ADD_FAILURE() << "no error";
      } catch (const error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write to the full disk: No space left on device");
      }
      ::close(full);
    }
  }
}

// The gate is given the runs' warnings once every fact is learnt; where it
// fails, nothing is put in place. Asked to come before the first byte, it
// comes before the writer is made wherever a first pass learns every fact.
TEST(StreamedMaster, AGateThatFailsLeavesNoMaster) {
  workdir dir;
  std::vector<std::string> paths = write_runs(
      dir, {{"a.csv", numbered_run(5000)}, {"b.csv", numbered_run(5000, "7,1,0,1.5,2.25,3,9")}});
  const std::string warning =
      "b.csv: row 4999 has ID 7; its rows are placed by row number, not by ID";
  for (kinds_from kinds : every_kinds) {
    for (std::size_t threads : {1, 3}) {
      for (bool before_first_byte : {false, true}) {
        SCOPED_TRACE(std::string(name_of(kinds)) + ", " + std::to_string(threads) + " threads" +
                     (before_first_byte ? ", before the first byte" : ""));
        auto before = dir.snapshot();
        run_bytes bytes(paths);
        progress none(paths.size(), false);
        std::size_t writers = 0;
        writer_maker make_writer = [&] {
          ++writers;
          return std::make_unique<piece_writer>(dir.path() + "/streamed.csv", 1 << 10, threads);
        };
        std::vector<std::string> seen;
        warnings_gate gate{[&](const std::vector<std::string>& warnings) {
                             seen = warnings;
                             throw error::plain("stopped");
                           },
                           before_first_byte};
        master_report report;
        try {
          stream_master(paths, plan_of(kinds, threads), threads, 0, bytes, none, make_writer,
                        report, 1024, gate);
          ADD_FAILURE() << "no error";
        } catch (const error& e) {
          EXPECT_EQ(std::string(e.what()), "stopped");
        }
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(replace_all(seen[0], dir.path() + "/", ""), warning);
        EXPECT_EQ(writers, before_first_byte && kinds != kinds_from::first_piece ? 0u : 1u);
        EXPECT_EQ(dir.snapshot(), before);
      }
    }
  }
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
    streamed outcome;
  };
  const case_ cases[] = {
      {"kinds that hold throughout", 0, 0, "4500", streamed::written},
      {"a missing real among reals", 1, 3, "NA", streamed::written},
      {"a later run's ID that is not its row number", 1, 0, "9999", streamed::written},
      {"a missing count among integers", 0, 7, "NA", streamed::wrong_guess},
      {"a real among a later run's integers", 1, 1, "0.5", streamed::wrong_guess},
      {"a missing flag among booleans", 0, 8, "", streamed::wrong_guess},
      {"text among reals", 1, 4, "x", streamed::wrong_guess},
      {"a first run's ID that is not its row number", 0, 0, "9999", streamed::not_streamed},
      {"a later run longer", 1, 0, "<longer>", streamed::not_streamed},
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
    const std::string want = in_memory_or_failure(paths);
    // One thread in one pass; two in pieces formed at once; three, too few
    // pieces for that, a piece at a time. Nothing is left where the guess
    // fails.
    for (std::size_t threads : {1, 2, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      kinds_from kinds = threads == 1 ? kinds_from::first_piece : kinds_from::first_rows;
      streamed_master got = stream(dir, paths, kinds, threads, 1000);
      ASSERT_EQ(got.outcome, c.outcome) << got.text;
      if (got.outcome == streamed::written) {
        EXPECT_EQ(got.text, want);
      }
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
  const std::string want = in_memory_or_failure(paths);
  ASSERT_NE(want.find("\nwarning: "), std::string::npos);
  for (std::size_t threads : {2, 5}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    streamed_master got = stream(dir, paths, kinds_from::first_rows, threads, 1000);
    ASSERT_EQ(got.outcome, streamed::written) << got.text.substr(0, 200);
    EXPECT_TRUE(got.text == want) << "the masters differ";
  }
}

}  // namespace
}  // namespace quenlay
