// End to end: the warnings for runs that do not line up, one line each
// after the master is written; --strict, which makes them a failure, and
// --check, which reads and checks the runs but writes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/e2e.h"
#include "support/fixtures.h"
#include "support/master_lines.h"
#include "support/random_runs.h"
#include "support/same_everywhere.h"

namespace quenlay::test {
namespace {

using strings = std::vector<std::string>;

// A run's rows "i,1,0,1,2,3,4" for i from `from`, `n` of them, each ended.
std::string rows_of(std::size_t n, std::size_t from = 0) {
  std::string text;
  for (std::size_t i = from; i < from + n; ++i)
    text += std::to_string(i) + ",1,0,1,2,3,4\n";
  return text;
}

// A run of `n` rows numbered from 0 whose IDs are `ids` instead, where given.
std::string numbered(std::size_t n) {
  return run_header + "\n" + rows_of(n);
}
std::string with_ids(const strings& ids) {
  std::string text = run_header + "\n";
  for (const std::string& id : ids)
    text += id + ",1,0,1,2,3,4\n";
  return text;
}

const std::string first_ids =
    ": every run's rows, its own too, are placed by reading the ID as a row number, so its "
    "blocks stand off its own columns";

// The stderr that --strict fails with for `warnings`.
std::string strict_failure(const strings& warnings) {
  return warning_lines(warnings) + "Quenlay: nothing written: --strict makes the " +
         (warnings.size() == 1 ? "warning above a failure"
                               : std::to_string(warnings.size()) + " warnings above failures") +
         "\n";
}

TEST(QuenlayWarnings, SayWhatDoesNotLineUp) {
  struct case_ {
    const char* name;
    files in;  // a.csv first, then b.csv
    strings warnings;
  };
  const case_ cases[] = {
      {"runs that line up", {{"a.csv", numbered(3)}, {"b.csv", numbered(3)}}, {}},
      {"a first run's IDs from 1",
       {{"a.csv", with_ids({"1", "2", "3"})}, {"b.csv", numbered(3)}},
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID 1)" + first_ids}},
      {"a first run's IDs from 1, which tell where a shorter run's rows go",
       {{"a.csv", with_ids({"1", "2", "3"})}, {"b.csv", numbered(2)}},
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID 1)" + first_ids}},
      {"a first run's ID missing",
       {{"a.csv", with_ids({"0", "NA", "2"})}, {"b.csv", numbered(3)}},
       {"a.csv: the first run's IDs are not its row numbers (row 1 has no ID)" + first_ids}},
      {"a first run's text IDs",
       {{"a.csv", with_ids({"n0", "n1", "n2"})}, {"b.csv", numbered(3)}},
       {"a.csv: the first run's IDs are not its row numbers (row 0 has ID n0), and none can be "
        "read as one: every run's rows are placed by reading the ID as a row number, so every "
        "block and count is empty"}},
      {"a later run with more rows",
       {{"a.csv", numbered(3)}, {"b.csv", numbered(13)}},
       {"b.csv: has 13 rows, 10 more than the master's 3: its rows 3 to 12 are left out"}},
      {"a later run a row short, its last line cut off",
       {{"a.csv", numbered(3)}, {"b.csv", run_header + "\n0,1,0,1,2,3,4\n1,1,0"}},
       {"b.csv: has 2 rows, 1 fewer than the master's 3: master row 2 gets no cells from it, and "
        "so no count; its last line has no line end, so it may have been cut off"}},
      {"a later run of fewer rows, whole",
       {{"a.csv", numbered(3)}, {"b.csv", numbered(1)}},
       {"b.csv: has 1 row, 2 fewer than the master's 3: master rows 1 to 2 get no cells from it, "
        "and so no counts"}},
      {"a later run without rows",
       {{"a.csv", numbered(3)}, {"b.csv", run_header + "\n"}},
       {"b.csv: has no data rows, only a header: its blocks are empty, and so is every count"}},
      {"a first run without rows",
       {{"a.csv", run_header + "\n"}, {"b.csv", numbered(3)}},
       {"a.csv: has no data rows, only a header: the master takes its rows from b.csv, the last "
        "run that has some, and the first run's own columns, its blocks and every count are "
        "empty"}},
      {"a later run's IDs and its length, each told once",
       {{"a.csv", numbered(3)}, {"b.csv", with_ids({"0", "5", "6", "7"})}},
       {"b.csv: row 1 has ID 5; its rows are placed by row number, not by ID",
        "b.csv: has 4 rows, 1 more than the master's 3: its row 3 is left out"}},
      {"a later run with a separator column",
       {{"a.csv", numbered(2)},
        {"b.csv", run_header + ",  \n" + "0,1,0,1,2,3,4,\n1,1,0,1,2,3,4,\n"}},
       {"b.csv: looks like a master written earlier (it has a separator column \"  \"): merged as "
        "a run, it counts its first run's statistics once more; leave it out of the runs"}},
      {"a later run with a block's column",
       {{"a.csv", numbered(2)},
        {"b.csv", run_header + ",Z Scalar - x.csv\n0,1,0,1,2,3,4,5\n1,1,0,1,2,3,4,6\n"}},
       {"b.csv: looks like a master written earlier (it has the column \"Z Scalar - x.csv\"): "
        "merged as a run, it counts its first run's statistics once more; leave it out of the "
        "runs"}},
      {"one count's name alone, and an empty name, mark no master",
       {{"a.csv", numbered(2)},
        {"b.csv", run_header + ",No Sig Betas,\n0,1,0,1,2,3,4,1,\n1,1,0,1,2,3,4,1,\n"}},
       {}},
      {"labelled rows of another length, matched by label",
       {{"a.csv", numbered(3)}, {"b.csv", run_header + "\n1,7,0,0,1,1,1,1\n"}},
       {}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    std::vector<std::string> paths = write_runs(dir, c.in);
    std::string master = expect_warned(dir, {"a.csv", "b.csv"}, c.warnings);
    // The same warnings as the master built in memory tells, its runs
    // named by their full paths.
    std::string want = replace_all(in_memory_or_failure(paths), dir.path() + "/", "");
    EXPECT_EQ(with_warnings(master, c.warnings), want);
  }
}

// "Quenlay *.csv" run twice: the second time master.csv comes after the
// runs, is read as one and is replaced.
TEST(QuenlayWarnings, AnEarlierMasterAmongTheRunsIsNamedAndReplaced) {
  workdir dir;
  write_all(dir, {{"analysis_01.csv", numbered(2)}, {"analysis_02.csv", numbered(2)}});
  const strings runs = {"analysis_01.csv", "analysis_02.csv"};
  const std::string first = expect_success(dir, runs);
  ASSERT_EQ(first.substr(first.find('\n') + 1, 6), "0,2,0,");
  const std::string mark =
      ": looks like a master written earlier (it has the columns \"No Sig Betas\" and \"No Sig "
      "Nodes\"): merged as a run, it counts its first run's statistics once more; leave it out "
      "of the runs";
  const std::string also = ": this run is also the output: ";
  for (const std::string spelling : {"master.csv", "./master.csv"}) {
    SCOPED_TRACE(spelling);
    dir.write("master.csv", first);
    strings args = runs;
    args.push_back(spelling);
    // With --strict, or checked, the earlier master stays as it was.
    for (const char* mode : {"--strict", "--check"}) {
      strings moded = args;
      moded.insert(moded.begin(), mode);
      auto before = dir.snapshot();
      outcome r = dir.run(moded);
      strings warnings = {spelling + mark, spelling + also +
                                               "a merge would read it as a run, then replace it "
                                               "with the new master"};
      if (mode == std::string("--strict")) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, strict_failure(warnings));
      } else {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "master.csv: 2 rows, 26 columns from 3 runs\n");
        EXPECT_EQ(r.err, warning_lines(warnings));
      }
      EXPECT_EQ(dir.snapshot(), before);
    }
    std::string again =
        expect_warned(dir, args,
                      {spelling + mark,
                       spelling + also + "it was read as a run, then replaced by the new master"});
    // Its copy of the first run's statistics counts once more.
    EXPECT_EQ(again.substr(again.find('\n') + 1, 6), "0,3,0,");
  }
}

TEST(QuenlayWarnings, StrictFailsOnAnyWarningAndWritesNothing) {
  const std::string shorter =
      "b.csv: has 1 row, 1 fewer than the master's 2: master row 1 gets no cells from it, and so "
      "no count";
  const std::string ids = "b.csv: row 0 has ID 3; its rows are placed by row number, not by ID";
  struct case_ {
    const char* name;
    std::string b;
    strings args;
    strings warnings;
  };
  const case_ cases[] = {
      {"one warning", numbered(1), {"a.csv", "b.csv"}, {shorter}},
      {"two warnings", with_ids({"3"}), {"a.csv", "b.csv"}, {ids, shorter}},
      {"to another file", numbered(1), {"-o", "out.csv", "a.csv", "b.csv"}, {shorter}},
      {"to standard output", numbered(1), {"-o", "-", "a.csv", "b.csv"}, {shorter}},
      {"on threads", numbered(1), {"-j", "4", "a.csv", "b.csv"}, {shorter}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(
        dir,
        {{"a.csv", numbered(2)}, {"b.csv", c.b}, {"master.csv", "old\n"}, {"out.csv", "old\n"}});
    auto before = dir.snapshot();
    strings strict = c.args;
    strict.insert(strict.begin(), "--strict");
    outcome r = dir.run(strict);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, strict_failure(c.warnings));
    EXPECT_EQ(dir.snapshot(), before);
  }
  // Without warnings, --strict writes the master as without it.
  workdir dir;
  write_all(dir, {{"a.csv", numbered(2)}, {"b.csv", numbered(2)}});
  const std::string master = expect_success(dir, {"a.csv", "b.csv"});
  EXPECT_EQ(expect_success(dir, {"--strict", "a.csv", "b.csv"}), master);
}

TEST(QuenlayWarnings, CheckReadsAsAMergeWouldAndWritesNothing) {
  const std::string longer = "b.csv: has 3 rows, 1 more than the master's 2: its row 2 is left out";
  struct case_ {
    const char* name;
    files in;
    strings args;
    std::string line;  // standard output
    strings warnings;
  };
  const case_ cases[] = {
      {"runs that stream",
       {{"a.csv", numbered(1234)}, {"b.csv", numbered(1234)}},
       {"a.csv", "b.csv"},
       "master.csv: 1,234 rows, 22 columns from 2 runs",
       {}},
      {"runs merged in memory, with a warning",
       {{"a.csv", numbered(2)}, {"b.csv", numbered(3)}},
       {"a.csv", "b.csv"},
       "master.csv: 2 rows, 22 columns from 2 runs",
       {longer}},
      {"a run of a row, and a first run's own columns",
       {{"a.csv", run(",X,Y", {"0,1,0,1,2,3,4,x,y"})}},
       {"a.csv"},
       "master.csv: 1 row, 20 columns from 1 run",
       {}},
      {"to another file",
       {{"a.csv", numbered(2)}, {"b.csv", numbered(2)}},
       {"-o", "out/m.csv", "a.csv", "b.csv"},
       "out/m.csv: 2 rows, 22 columns from 2 runs",
       {}},
      {"to standard output",
       {{"a.csv", numbered(2)}, {"b.csv", numbered(3)}},
       {"-o", "-", "a.csv", "b.csv"},
       "standard output: 2 rows, 22 columns from 2 runs",
       {longer}},
  };
  for (const case_& c : cases) {
    SCOPED_TRACE(c.name);
    workdir dir;
    write_all(dir, c.in);
    dir.write("out/m.csv", "old\n");
    auto before = dir.snapshot();
    strings checked = c.args;
    checked.insert(checked.begin(), "--check");
    outcome r = dir.run(checked);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.line + "\n");
    EXPECT_EQ(r.err, warning_lines(c.warnings));
    EXPECT_EQ(dir.snapshot(), before);
    // The rows and columns of the master that the merge writes.
    strings runs(c.args.end() - static_cast<std::ptrdiff_t>(c.in.size()), c.args.end());
    std::string master = expect_warned(dir, runs, c.warnings);
    std::string header = master.substr(0, master.find('\n'));
    std::size_t lines = static_cast<std::size_t>(std::count(master.begin(), master.end(), '\n'));
    std::size_t columns =
        static_cast<std::size_t>(std::count(header.begin(), header.end(), ',')) + 1;
    // The line's counts, read without their thousands' commas.
    std::string line = c.line;
    for (std::size_t at = line.find(','); at != std::string::npos; at = line.find(',', at)) {
      if (at + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[at + 1])))
        line.erase(at, 1);
      else
        ++at;
    }
    EXPECT_NE(line.find(": " + std::to_string(lines - 1) + " row"), std::string::npos) << line;
    EXPECT_NE(line.find(", " + std::to_string(columns) + " columns"), std::string::npos) << line;
  }
  // A failure and a warning under --strict fail the check as the merge.
  workdir dir;
  write_all(dir, {{"a.csv", numbered(2)}, {"b.csv", numbered(3)}, {"bad.csv", "\"open\n"}});
  expect_failure(dir, {"--check", "a.csv", "bad.csv"}, {"bad.csv: quoted field opened on line 1"});
  auto before = dir.snapshot();
  outcome r = dir.run({"--check", "--strict", "a.csv", "b.csv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, strict_failure({longer}));
  EXPECT_EQ(dir.snapshot(), before);
}

// Runs long enough to stream in several pieces, where what a warning tells
// shows only in their last rows: the same master and warnings at one
// thread, on threads and to standard output, whether the kinds hold to the
// end or change in the last rows; and --strict, on the later run's ID,
// which streams, writes nothing anywhere.
TEST(QuenlayWarnings, ShowLateInStreamedRunsTheSameEverywhere) {
  constexpr std::size_t rows = 60000;
  const std::string n = std::to_string(rows);
  const std::string last = std::to_string(rows - 1);
  const std::string shorter = "b.csv: has " + last + " rows, 1 fewer than the master's " + n +
                              ": master row " + last + " gets no cells from it, and so no count";
  struct case_ {
    const char* name;
    std::size_t run;  // the run changed: 0 a.csv, 1 b.csv
    // The run's text changed, given where its rows begin.
    std::string (*change)(std::string text, const std::vector<std::size_t>& starts);
    std::string warning;
  };
  const case_ cases[] = {
      {"a later run a row shorter", 1,
       [](std::string text, const std::vector<std::size_t>& starts) {
         return text.substr(0, starts.back());
       },
       shorter},
      {"a later run a row longer", 1,
       [](std::string text, const std::vector<std::size_t>&) {
         return text + std::to_string(rows) + ",1,0,1.5,2,3.5,4,plain\n";
       },
       "b.csv: has " + std::to_string(rows + 1) + " rows, 1 more than the master's " + n +
           ": its row " + n + " is left out"},
      {"a later run cut off in its last row, a row short", 1,
       [](std::string text, const std::vector<std::size_t>& starts) {
         return text.substr(0, starts[starts.size() - 2] + 7);
       },
       shorter + "; its last line has no line end, so it may have been cut off"},
      {"a later run's ID off in its last row", 1,
       [](std::string text, const std::vector<std::size_t>& starts) {
         return text.replace(starts.back(), std::to_string(rows - 1).size(), "7");
       },
       "b.csv: row " + last + " has ID 7; its rows are placed by row number, not by ID"},
      {"the first run's ID off in its last row", 0,
       [](std::string text, const std::vector<std::size_t>& starts) {
         return text.replace(starts.back(), std::to_string(rows - 1).size(), "7");
       },
       "a.csv: the first run's IDs are not its row numbers (row " + last + " has ID 7)" +
           first_ids},
  };
#ifdef QUENLAY_SANITIZED
  // Sanitized, each merge takes tens of times as long: kinds that change
  // late, which meet the paths that kinds that hold meet, at one thread, the
  // default and to standard output.
  const bool kinds_changing[] = {true};
  const std::vector<std::size_t> thread_counts = {0, 2, 4};
#else
  const bool kinds_changing[] = {false, true};
  const std::vector<std::size_t> thread_counts = {0, 1, 2, 3, 4};
#endif
  for (bool late_kinds : kinds_changing) {
    std::mt19937 random(29);
    std::vector<generated_run> runs;
    for (std::size_t i = 0; i < 3; ++i)
      runs.push_back(
          generate_run(random, {.rows = rows, .first = i == 0, .late_kinds = late_kinds}));
    // At one thread, a piece holds 8 MiB of the runs: the master has two.
    ASSERT_GT(runs[0].text.size() + runs[1].text.size() + runs[2].text.size(),
              std::size_t{9} << 20);
    for (const case_& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (late_kinds ? ", kinds changing late" : ""));
      workdir dir;
      dir.write("a.csv", runs[0].text);
      dir.write("b.csv", runs[1].text);
      dir.write("c.csv", runs[2].text);
      const std::string name = c.run == 0 ? "a.csv" : "b.csv";
      dir.write(name, c.change(runs[c.run].text, runs[c.run].row_starts));
      const strings runs_args = {"a.csv", "b.csv", "c.csv"};
      // -j 1, -j 2, the default, then -j 1 and the default to standard
      // output: the "thread counts" below index these.
      const std::vector<strings> options = {
          {"-j", "1"}, {"-j", "2"}, {}, {"-j", "1", "-o", "-"}, {"-o", "-"}};
      std::string one = same_at_thread_counts(thread_counts, [&](std::size_t k) {
        strings args = options[k];
        args.insert(args.end(), runs_args.begin(), runs_args.end());
        bool to_out = k >= 3;
        outcome r = to_out ? dir.run(args) : outcome{};
        std::string master = to_out ? r.out : expect_warned(dir, args, {c.warning});
        if (to_out) {
          EXPECT_EQ(r.status, 0);
          EXPECT_EQ(r.err, warning_lines({c.warning}));
        }
        return master;
      });
      EXPECT_TRUE(one.starts_with("ID,No Sig Betas,")) << one.substr(0, 100);
      if (c.run == 0 || c.warning.find("row number, not by ID") == std::string::npos) continue;
      // The later run's ID streams: --strict fails before the master's
      // first byte on standard output, and before it is in place otherwise.
      for (const strings& strict :
           {strings{"--strict", "-j", "1"}, strings{"--strict", "-o", "-"}, strings{"--strict"}}) {
        SCOPED_TRACE(strict.back());
        strings args = strict;
        args.insert(args.end(), runs_args.begin(), runs_args.end());
        auto before = dir.snapshot();
        outcome r = dir.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, strict_failure({c.warning}));
        EXPECT_EQ(dir.snapshot(), before);
      }
    }
  }
}

}  // namespace
}  // namespace quenlay::test
