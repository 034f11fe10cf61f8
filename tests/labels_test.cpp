// Laying a run's column onto the master's rows by row number or by label.
#include "labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_columns.h"

namespace quenlay {
namespace {

using test::bools;
using test::expect_column;
using test::failure;
using test::inf;
using test::int_max;
using test::int_min;
using test::ints;
using test::keyed;
using test::labelled;
using test::missing_b;
using test::nan;
using test::numbered;
using test::reals;
using test::texts;

// One case: the run's column `source` laid onto master rows keyed by `key`. `cells` holds the
// expected text per master row, so it is as long as `key`, not as `source`. "10" is an integer,
// "r10" a real, "'a'" a text, T and F booleans, and "-" a missing cell.
struct place_case {
  const char* name;
  column key;
  column source;
  kind type;
  std::vector<std::string> cells;
};

// A key that finds no row leaves a missing cell, and that decides the kind: integers turn real,
// booleans turn boolean_or_missing, texts stay text. Keys {1, 2, 3} over three rows find rows 1
// and 2, while 3 is past the end, giving r20, r30 and "-". Without a miss, even with no master
// rows, integers stay integers.
TEST(PlaceByKey, ReadsEachKeyAsARowNumberOfTheRun) {
  // Valid row numbers here are 0 to 2, so key 3 is the first past the end.
  const column ten_twenty_thirty = ints({10, 20, 30});
  const place_case cases[] = {
      {"keys 0..m-1", ints({0, 1, 2}), ten_twenty_thirty, kind::integer, {"10", "20", "30"}},
      {"keys 0..m-1 of a longer run", ints({0, 1}), ten_twenty_thirty, kind::integer, {"10", "20"}},
      {"keys 0..m-1 of a shorter run",
       ints({0, 1, 2, 3}),
       ten_twenty_thirty,
       kind::real,
       {"r10", "r20", "r30", "-"}},
      {"keys 1..m", ints({1, 2, 3}), ten_twenty_thirty, kind::real, {"r20", "r30", "-"}},
      {"permuted keys", ints({2, 0, 1}), ten_twenty_thirty, kind::integer, {"30", "10", "20"}},
      {"duplicate keys", ints({1, 1, 0}), ten_twenty_thirty, kind::integer, {"20", "20", "10"}},
      {"negative key", ints({-1, 0}), ten_twenty_thirty, kind::real, {"-", "r10"}},
      {"key at the row count", ints({3, 0}), ten_twenty_thirty, kind::real, {"-", "r10"}},
      {"largest key", ints({int_max, int_min}), ten_twenty_thirty, kind::real, {"-", "-"}},
      {"whole real keys",
       reals({2.0, 0.0, -0.0}),
       ten_twenty_thirty,
       kind::integer,
       {"30", "10", "10"}},
      {"other real keys",
       reals({1.5, nan, 1.0, inf, -1.0, 1e300, -inf}),
       ten_twenty_thirty,
       kind::real,
       {"-", "-", "r20", "-", "-", "-", "-"}},
      {"text keys", texts({"a7", "1", nullptr}), ten_twenty_thirty, kind::real, {"-", "-", "-"}},
      // True is no row number.
      {"boolean keys", bools({1, 0}), ten_twenty_thirty, kind::real, {"-", "-"}},
      {"boolean keys with missing",
       bools({1, missing_b}),
       ten_twenty_thirty,
       kind::real,
       {"-", "-"}},
      {"no master rows", ints({}), ten_twenty_thirty, kind::integer, {}},
      {"booleans, every key found", ints({1, 0}), bools({1, 0}), kind::boolean, {"F", "T"}},
      {"booleans, a key not found",
       ints({1, 2}),
       bools({1, 0}),
       kind::boolean_or_missing,
       {"F", "-"}},
      {"booleans, shorter run",
       ints({0, 1, 2}),
       bools({1, 0}),
       kind::boolean_or_missing,
       {"T", "F", "-"}},
      {"booleans with missing cells",
       ints({0, 1}),
       bools({1, missing_b}),
       kind::boolean_or_missing,
       {"T", "-"}},
      {"a run's own missing cell", ints({1, 0}), reals({1.5, nan}), kind::real, {"-", "r1.5"}},
      {"texts", ints({1, 5, 0}), texts({"a", nullptr}), kind::text, {"-", "-", "'a'"}},
      {"texts, shorter run", ints({0, 1, 2}), texts({"a", ""}), kind::text, {"'a'", "''", "-"}},
  };
  for (const place_case& c : cases) {
    SCOPED_TRACE(c.name);
    // The master is built from the key alone, so the number of cells placed follows the key even
    // where the run is longer or shorter.
    table master = keyed(c.key);
    column placed = place_by_key(numbered(c.source), keys_of(master));
    expect_column(placed, c.type, c.cells);
  }
}

TEST(PlaceByKey, LooksKeysUpAmongTheRunsLabels) {
  // The header names one column and each row has two fields, so the leading field is the label:
  // "5,50" is value 50 under label 5. No label is 0, 1 or 2, so a lookup by row number would not
  // pass for one by label.
  const run_column by_label = labelled("v\n5,50\n7,70\n9,90\n");
  // No source column here, since the cases share `by_label`.
  struct label_case {
    const char* name;
    column key;
    kind type;
    std::vector<std::string> cells;
  };
  const label_case cases[] = {
      {"every key found", ints({9, 7, 5}), kind::integer, {"90", "70", "50"}},
      {"an unknown key", ints({7, 9, 5, 6}), kind::real, {"r70", "r90", "r50", "-"}},
      // Labels replace row numbers, even for keys 0..m-1.
      {"keys 0..m-1 are no row numbers here", ints({0, 1, 2}), kind::real, {"-", "-", "-"}},
      {"whole real keys", reals({5.0, 9.0}), kind::integer, {"50", "90"}},
  };
  for (const label_case& c : cases) {
    SCOPED_TRACE(c.name);
    table master = keyed(c.key);
    expect_column(place_by_key(by_label, keys_of(master)), c.type, c.cells);
  }

  // A whole real label equals the integer key; -0.0 equals 0.
  table int_keys = keyed(ints({1, 0, 3}));
  // Key 1 finds label 1.0, key 0 finds -0.0, and key 3 finds nothing, which turns the column real.
  expect_column(place_by_key(labelled("v\n1.0,10\n2.5,20\n-0.0,30\n"), keys_of(int_keys)),
                kind::real, {"r10", "r30", "-"});
  // Both keys are found, 2.5 in row 1 and 1.0 in row 0, so the integers keep their kind.
  table real_keys = keyed(reals({2.5, 1.0}));
  expect_column(place_by_key(labelled("v\n1.0,10\n2.5,20\n"), keys_of(real_keys)), kind::integer,
                {"20", "10"});
  // The text "1" must not be taken as row number 1, which would give r2, nor matched against the
  // column's values.
  table text_keys = keyed(texts({"b", "c", "1"}));
  expect_column(place_by_key(labelled("v\na,1\nb,2\n"), keys_of(text_keys)), kind::real,
                {"r2", "-", "-"});
}

// Columns of one run placed again with the same keys, after a run with other
// labels, find their own run's rows, not the other run's.
TEST(PlaceByKey, ColumnsOfOneRunShareItsLabelsRows) {
  table master = keyed(ints({9, 5, 7}));
  // One keys object serves all four placements, so whatever it may keep from one run is met by the
  // next.
  master_keys keys = keys_of(master);
  // Keys 9, 5, 7 find rows 2, 0, 1 here; in `second` they find row 1, none and row 0.
  run_column first = labelled("v\n5,50\n7,70\n9,90\n");
  run_column second = labelled("v\n7,1\n9,2\n");
  // The labels and path of `first` with other values: the rows found must be those of `first`, the
  // cells this column's own.
  run_column first_again{ints({500, 700, 900}), first.labels, first.path};
  run_column second_again{reals({0.5, 0.25}), second.labels, second.path};
  expect_column(place_by_key(first, keys), kind::integer, {"90", "50", "70"});
  expect_column(place_by_key(second, keys), kind::real, {"r2", "-", "r1"});
  // With the rows of `second`, just placed, this would give 700, a missing cell and 500.
  expect_column(place_by_key(first_again, keys), kind::integer, {"900", "500", "700"});
  expect_column(place_by_key(second_again, keys), kind::real, {"r0.25", "-", "r0.5"});
}

TEST(PlaceByKey, RepeatedOrWideLabelsFailNamingTheRun) {
  table master = keyed(ints({0, 1}));
  // Label 1 stands on two rows, with 10 and 30, so key 1 has no single row to take.
  error repeated = failure(
      [&] { place_by_key(labelled("v\n1,10\n2,20\n1,30\n", "runs/r2.csv"), keys_of(master)); });
  // Just the path is looked for, so the rest of the message may be reworded freely.
  EXPECT_NE(std::string(repeated.what()).find("runs/r2.csv"), std::string::npos) << repeated.what();
  // Three fields under a header of one name leave two leading fields, where a label is one.
  error wide =
      failure([&] { place_by_key(labelled("v\n1,2,10\n", "runs/r3.csv"), keys_of(master)); });
  EXPECT_NE(std::string(wide.what()).find("runs/r3.csv"), std::string::npos) << wide.what();
}

}  // namespace
}  // namespace quenlay
