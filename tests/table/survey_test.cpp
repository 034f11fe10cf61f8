// Surveys and counts of a run's rows, in order and in ranges, against
// parse_table's table and check of the row numbers.
#include "table/survey.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "support/random_runs.h"
#include "table/reader.h"
#include "table/run_fixtures.h"
#include "table/scanner.h"

namespace quenlay {
namespace {

using test::check_of;
using test::random_run;

// Each mark is where its row's record begins, and every mark_rows-th row
// of the run is marked (from each range's start when counted in ranges).
void expect_marks_begin_rows(std::string_view data, const run_survey& survey) {
  // The reference is one scan of the whole text from its start, so a mark's row number is also the
  // index of its record here.
  std::vector<std::vector<std::string>> records;
  scanner all(data, "r.csv");
  all.next();  // the header
  while (all.next())
    records.emplace_back(all.fields().begin(), all.fields().end());
  // An ASSERT leaves only this helper, not the test that called it. This one and the bound check
  // in the loop come before records is indexed by a mark's row.
  ASSERT_EQ(records.size(), survey.rows);
  for (const run_survey::mark& m : survey.marks) {
    SCOPED_TRACE("mark of row " + std::to_string(m.row));
    ASSERT_LT(m.row, records.size());
    scanner from(data, "r.csv", false, m.offset);
    ASSERT_TRUE(from.next());
    EXPECT_EQ(std::vector<std::string>(from.fields().begin(), from.fields().end()), records[m.row]);
  }
  if (survey.rows != 0) {
    ASSERT_FALSE(survey.marks.empty());
    EXPECT_EQ(survey.marks[0].row, 0u);
  }
  // The gap is unsigned, so marks out of order fail too: row 5 followed by row 3 wraps to a huge
  // gap above mark_rows, and a repeated row gives 0.
  for (std::size_t k = 1; k < survey.marks.size(); ++k) {
    std::size_t gap = survey.marks[k].row - survey.marks[k - 1].row;
    EXPECT_TRUE(gap > 0 && gap <= run_survey::mark_rows) << gap;
  }
}

TEST(SurveyTable, RowsKindsMarksAndRowNumbersAsParseTable) {
  std::mt19937 rng(23);
  for (int trial = 0; trial < 80; ++trial) {
    std::string data = random_run(rng, rng() % 700, false);
    SCOPED_TRACE(data);
    // Each call fills a check of its own. Both carry the same name, so that only what the two
    // readers found can set them apart.
    row_number_check table_ids, survey_ids;
    table_ids.name = survey_ids.name = "ID";
    table whole = parse_table(data, "r.csv", {}, nullptr, &table_ids);
    run_survey survey = survey_table(data, "r.csv", {}, &survey_ids);
    EXPECT_EQ(survey.rows, whole.rows());
    EXPECT_EQ(survey.label_fields, 0u);
    // The loop below indexes names, kinds and columns with one k, so a difference in length has to
    // end the test first.
    ASSERT_EQ(survey.names.size(), whole.columns().size());
    ASSERT_EQ(survey.kinds.size(), whole.columns().size());
    for (std::size_t k = 0; k < survey.names.size(); ++k) {
      EXPECT_EQ(survey.names[k], whole.columns()[k].name);
      EXPECT_EQ(kind_of(survey.kinds[k]), whole.columns()[k].type) << survey.names[k];
    }
    EXPECT_EQ(check_of(survey_ids), check_of(table_ids));
    expect_marks_begin_rows(data, survey);
    // Counting only: the same rows, marks and check, no kinds.
    row_number_check counted_ids;
    counted_ids.name = "ID";
    run_survey counted = survey_table(data, "r.csv", {}, &counted_ids, nullptr, false);
    EXPECT_TRUE(counted.kinds.empty());
    EXPECT_EQ(counted.rows, survey.rows);
    EXPECT_EQ(counted.marks.size(), survey.marks.size());
    EXPECT_EQ(check_of(counted_ids), check_of(table_ids));
  }
}

TEST(SurveyTable, LabelledRowsAreOnlyTold) {
  // Two names in the header against four fields in a row leave 4 - 2 = 2 label fields. The survey
  // then reports no rows and no marks.
  run_survey survey = survey_table("ID,x\na,b,0,1\nc,d,1,2\n", "r.csv", {});
  EXPECT_EQ(survey.label_fields, 2u);
  EXPECT_EQ(survey.rows, 0u);
  EXPECT_TRUE(survey.marks.empty());
}

TEST(SurveyTable, FailsAsParseTable) {
  // In the last text the first row has one field more than the header, as labelled rows do, and
  // the byte 0xFF, which no valid UTF-8 holds, comes only after it.
  const std::string failing[] = {"", "ID,x\n0,1\n1,2,3\n", "ID,x\n0,\"open\n",
                                 "ID,x\n0,1,2\n1,\xFF\n"};
  for (const std::string& data : failing) {
    SCOPED_TRACE(data);
    std::string want, got;
    try {
      parse_table(data, "r.csv");
    } catch (const error& e) {
      want = e.what();
    }
    try {
      survey_table(data, "r.csv", {});
    } catch (const error& e) {
      got = e.what();
    }
    // Had parse_table thrown nothing, two empty messages would compare equal and the test would
    // pass without seeing a failure.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(got, want);
  }
}

// What counting gives, the survey's rows and check or the failure.
std::string count_as(std::string_view data, std::size_t threads, std::size_t range_bytes,
                     run_survey* out = nullptr) {
  // Success and failure both become one string, so a single comparison covers the rows, labels,
  // check and names, or else the message.
  row_number_check ids;
  ids.name = "ID";
  try {
    run_survey survey = count_rows(data, "r.csv", {}, &ids, nullptr, threads, range_bytes);
    std::string seen = std::to_string(survey.rows) + " rows, labels " +
                       std::to_string(survey.label_fields) + ", " + check_of(ids);
    for (const std::string& name : survey.names)
      seen += " " + name;
    // The move comes last because the names are read from survey above; after a failure *out is
    // left as the caller passed it.
    if (out != nullptr) *out = std::move(survey);
    return seen;
  } catch (const error& e) {
    return std::string("failure: ") + e.what();
  }
}

TEST(CountRows, InRangesAsInOrder) {
  std::mt19937 rng(29);
  for (int trial = 0; trial < 100; ++trial) {
    std::string data = random_run(rng, 1 + rng() % 400, trial % 7 == 6);
    // One thread with a range size of 0 gives the in-order result that every range size must
    // reproduce.
    std::string expected = count_as(data, 1, 0);
    for (std::size_t range_bytes : {16, 100, 999}) {
      SCOPED_TRACE("trial " + std::to_string(trial) + ", ranges of " + std::to_string(range_bytes) +
                   " bytes\n" + data);
      run_survey survey;
      ASSERT_EQ(count_as(data, 4, range_bytes, &survey), expected);
      // The helper wants as many rows counted as records scanned, which a survey that only reports
      // labels does not offer.
      if (survey.label_fields == 0) expect_marks_begin_rows(data, survey);
    }
  }
}

TEST(CountRows, QuotedLineFeedsThatLookLikeRowsAreNoRows) {
  // Every quoted field holds lines that read as rows of the run, so that a
  // range guessed to start after one of its line feeds starts inside it.
  std::string data = "ID,note\n";
  // Record 0 is 0,"1000,x then 2000,y then a closing quote: three lines of 10, 7 and 2 bytes. The
  // 300 records thus hold 900 line feeds, and ranges of 7 bytes can lie wholly inside one record.
  for (int r = 0; r < 300; ++r) {
    data += std::to_string(r) + ",\"" + std::to_string(r + 1000) + ",x\n" +
            std::to_string(r + 2000) + ",y\n\"\n";
  }
  std::string expected = count_as(data, 1, 0);
  // rfind from position 0 tests for a prefix. It pins the in-order count itself, since both ways
  // of counting could otherwise agree on a wrong number.
  ASSERT_EQ(expected.rfind("300 rows", 0), 0u) << expected;
  for (std::size_t range_bytes : {7, 30, 64, 500}) {
    SCOPED_TRACE(range_bytes);
    run_survey survey;
    EXPECT_EQ(count_as(data, 3, range_bytes, &survey), expected);
    expect_marks_begin_rows(data, survey);
  }
}

TEST(CountRows, FailsAsCountingInOrder) {
  std::mt19937 rng(31);
  std::string good = random_run(rng, 200, false);
  std::size_t middle = good.size() / 2;
  // Stepping past the line feed puts the inserted text at the start of a line, and the two substr
  // halves still join up to the whole of good.
  middle = good.find('\n', middle) + 1;
  const std::string failing[] = {
      good.substr(0, middle) + "1,2,3,4,5,6,7\n" + good.substr(middle),
      good + "1,2,\"never closed\n",
      good.substr(0, middle) + "1,\xff\n" + good.substr(middle),
  };
  for (const std::string& data : failing) {
    std::string expected = count_as(data, 1, 0);
    // The in-order count has to fail first; otherwise the comparison below would only show that
    // two successful counts agree.
    ASSERT_EQ(expected.rfind("failure", 0), 0u) << expected;
    EXPECT_EQ(count_as(data, 4, 64), expected);
  }
}

}  // namespace
}  // namespace quenlay
