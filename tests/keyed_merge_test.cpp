// The master built in memory, its runs read at once on several threads and
// in ranges of rows: the same master, warnings and failure as on one.
#include "keyed_merge.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error.h"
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
using test::generate_run;
using test::generated_run;
using test::in_memory_or_failure;
using test::is_failure;
using test::run_shape;
using test::workdir;
using test::write_runs;

// The outcome on one thread, after checking that 2, 3 and 8 give it too.
std::string same_at_every_thread_count(const std::vector<std::string>& paths) {
  return test::same_at_thread_counts(
      {1, 2, 3, 8}, [&](std::size_t threads) { return in_memory_or_failure(paths, threads); });
}

TEST(InMemoryMaster, IsTheSameAtEveryThreadCount) {
  for (const fixture& c : fixtures()) {
    SCOPED_TRACE(c.name);
    workdir dir;
    EXPECT_FALSE(is_failure(same_at_every_thread_count(write_runs(dir, c.runs))));
  }
  std::mt19937 random(11);
  int failed = 0;
  const int trials = 40;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    workdir dir;
    if (is_failure(same_at_every_thread_count(write_runs(dir, test::random_runs(random)))))
      ++failed;
  }
  // Most trials make a master: the comparison is not vacuous.
  EXPECT_LT(failed, trials / 2);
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
    EXPECT_FALSE(
        is_failure(same_at_every_thread_count(write_runs(dir, {{"large.csv", big_first}}))));
  }
  {
    SCOPED_TRACE("a large first run among others");
    workdir dir;
    EXPECT_FALSE(is_failure(same_at_every_thread_count(
        write_runs(dir, {{"large.csv", big_first},
                         {"labelled.csv", generate_run(random, labelled).text},
                         {"short.csv", generate_run(random, shorter).text}}))));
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
    EXPECT_FALSE(is_failure(same_at_every_thread_count(
        write_runs(dir, {{"large.csv", big_first},
                         {"short.csv", generate_run(random, shorter).text},
                         {"later.csv", later},
                         {"last.csv", last}}))));
  }
  {
    SCOPED_TRACE("a large labelled later run");
    run_shape first_small = small;
    first_small.first = true;
    run_shape big_labelled = large;
    big_labelled.labelled = true;
    workdir dir;
    EXPECT_FALSE(is_failure(same_at_every_thread_count(
        write_runs(dir, {{"first.csv", generate_run(random, first_small).text},
                         {"large.csv", generate_run(random, big_labelled).text},
                         {"short.csv", generate_run(random, shorter).text}}))));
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
