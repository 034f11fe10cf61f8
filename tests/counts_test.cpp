// Summing runs' columns of a count: cell by cell, over numbered or labelled rows.
#include "counts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/cells.h"
#include "support/run_columns.h"
#include "table/reader.h"

namespace quenlay {
namespace {

using test::bools;
using test::cells_of;
using test::expect_column;
using test::failure;
using test::int_max;
using test::int_min;
using test::ints;
using test::keyed;
using test::kind_name;
using test::labelled;
using test::missing_b;
using test::names;
using test::nan;
using test::numbered;
using test::reals;
using test::texts;

// The expected cells are written as text that shows their kind: bare digits for an integer, "r"
// before a real, T or F for a boolean, quotes around a text, and "-" for a missing cell.
struct add_case {
  const char* name;
  column a;
  column b;
  kind type;
  std::vector<std::string> cells;
};

TEST(AddColumns, SumsCellByCell) {
  // Two boolean columns without gaps stay boolean and are joined by "or". With a missing cell, or
  // beside a number, True counts as 1 and False as 0: True and True make r2 in the row with gaps,
  // and 2 + True makes 3. The rows at the limits reach int_max and int_min exactly, without
  // overflow.
  const add_case cases[] = {
      {"integers of equal length", ints({1, 2}), ints({3, 4}), kind::integer, {"4", "6"}},
      {"negative integers", ints({-5, 0}), ints({5, -1}), kind::integer, {"0", "-1"}},
      {"up to the largest integer",
       ints({int_max - 1, int_min + 1}),
       ints({1, -1}),
       kind::integer,
       {std::to_string(int_max), std::to_string(int_min)}},
      // Lengths that differ make the sum real, even where both cells exist.
      {"first longer", ints({1, 2, 3}), ints({1}), kind::real, {"r2", "-", "-"}},
      {"second longer", ints({1}), ints({1, 2}), kind::real, {"r2", "-"}},
      {"an empty run", ints({}), ints({1, 2}), kind::real, {"-", "-"}},
      {"integer and real", ints({1, 2}), reals({0.5, nan}), kind::real, {"r1.5", "-"}},
      {"a missing cell is not 0", reals({nan, 1}), ints({1, 1}), kind::real, {"-", "r2"}},
      {"booleans: logical or",
       bools({1, 0, 0, 1}),
       bools({0, 0, 1, 1}),
       kind::boolean,
       {"T", "F", "T", "T"}},
      {"boolean and integer", bools({1, 0}), ints({2, 3}), kind::integer, {"3", "3"}},
      {"integer and boolean", ints({2, 3}), bools({1, 0}), kind::integer, {"3", "3"}},
      {"boolean and boolean with missing cells",
       bools({1, 0, 1}),
       bools({1, missing_b, 0}),
       kind::real,
       {"r2", "-", "r1"}},
      {"boolean and real", bools({1, 0}), reals({0.5, 0.5}), kind::real, {"r1.5", "r0.5"}},
      {"texts are joined",
       texts({"a", "b", ""}),
       texts({"x", nullptr, "y"}),
       kind::text,
       {"'ax'", "-", "'y'"}},
  };
  for (const add_case& c : cases) {
    SCOPED_TRACE(c.name);
    run_column sum = add_columns(numbered(c.a, "a.csv"), numbered(c.b, "b.csv"), "No Sig Betas");
    // Two runs numbered by row give a sum that is still numbered by row.
    EXPECT_FALSE(sum.labels);
    expect_column(sum.cells, c.type, c.cells);
  }
}

TEST(AddColumns, TextMeetingANumberOrABooleanFailsNamingBothRuns) {
  const std::pair<column, column> cases[] = {
      {texts({"a"}), ints({1})},
      {ints({1}), texts({"a"})},
      {reals({1.5}), texts({"a"})},
      {texts({"a"}), bools({1})},
      {bools({1, missing_b}), texts({"a", "b"})},
  };
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(kind_name(a.type) + " + " + kind_name(b.type));
    // The cases are const, so copies take the name. The message is checked for this name of the
    // runs' own column, not for the "No Sig Nodes" that is passed as the count.
    column ca = a, cb = b;
    ca.name = cb.name = "Sig Scalar";
    error e = failure([&] {
      add_columns(numbered(ca, "runs/a.csv"), numbered(cb, "runs/b.csv"), "No Sig Nodes");
    });
    std::string what = e.what();
    EXPECT_TRUE(names(e, "Sig Scalar")) << what;
    EXPECT_NE(what.find("runs/a.csv"), std::string::npos) << what;
    EXPECT_NE(what.find("runs/b.csv"), std::string::npos) << what;
  }
}

TEST(AddColumns, IntegerOverflowFailsNamingTheCount) {
  // In the first case the first cells add up to 2 and only the second overflow, so a check of the
  // first row alone would miss it. True counts as 1, which is enough to pass int_max from either
  // side.
  const std::pair<column, column> cases[] = {
      {ints({1, int_max}), ints({1, 1})}, {ints({int_min}), ints({-1})},
      {ints({int_max}), ints({int_max})}, {bools({1}), ints({int_max})},
      {ints({int_max}), bools({1})},
  };
  for (const auto& [left, right] : cases) {
    SCOPED_TRACE(cells_of(left)[0] + " + " + cells_of(right)[0]);
    // Named again, since a lambda may not capture a structured binding
    // before C++20's wording reached every compiler.
    const column& a = left;
    const column& b = right;
    error e =
        failure([&] { add_columns(numbered(a, "a.csv"), numbered(b, "b.csv"), "No Sig Betas"); });
    EXPECT_TRUE(names(e, "No Sig Betas")) << e.what();
  }
}

TEST(AddColumns, LabelledRowsMatchByLabelOverTheUnion) {
  // Labels 1, 2 and 2, 3: only label 2 has both cells.
  run_column sum =
      add_columns(labelled("v\n1,10\n2,20\n"), labelled("v\n2,200\n3,300\n"), "No Sig Betas");
  // Fatal, because the next line dereferences the labels.
  ASSERT_TRUE(sum.labels);
  EXPECT_EQ(sum.labels->labels.size(), 3u);
  // The master's order differs from the runs'. Label 2 gets 20 + 200; 3 and 1 are each in one run
  // only, and 4 is in neither, so all three are missing.
  table master = keyed(ints({3, 2, 1, 4}));
  expect_column(place_by_key(sum, keys_of(master)), kind::real, {"-", "r220", "-", "-"});

  // The same labels in another order: every label on both sides keeps the sum integer.
  sum = add_columns(labelled("v\n1,10\n2,20\n"), labelled("v\n2,200\n1,100\n"), "No Sig Betas");
  table both = keyed(ints({1, 2}));
  expect_column(place_by_key(sum, keys_of(both)), kind::integer, {"110", "220"});

  // A row-numbered run is labelled 0..m-1; a whole real label equals the integer.
  sum = add_columns(numbered(ints({1, 2})), labelled("v\n1.0,10\n5,50\n"), "No Sig Betas");
  // The numbered run has labels 0 and 1 with cells 1 and 2. Only label 1 is also in the other run,
  // as 1.0, giving 2 + 10; 0 and 5 lack a partner.
  table mixed = keyed(ints({0, 1, 5}));
  expect_column(place_by_key(sum, keys_of(mixed)), kind::real, {"-", "r12", "-"});

  // Label 2 appears twice in the second run, so its cell would be ambiguous. The failure must name
  // that run.
  error e = failure([] {
    add_columns(labelled("v\n1,10\n"), labelled("v\n2,20\n2,30\n", "runs/dup.csv"), "No Sig Betas");
  });
  EXPECT_NE(std::string(e.what()).find("runs/dup.csv"), std::string::npos) << e.what();
}

// With nothing to add, the kind must not change: booleans with a missing cell stay boolean here,
// though add_columns makes such a pair real.
TEST(SumSig, OneRunIsThatRunsColumn) {
  const column cases[] = {ints({1, 0, 3}), bools({1, missing_b}), reals({0.5, nan}),
                          texts({"a", nullptr})};
  for (const column& c : cases) {
    SCOPED_TRACE(kind_name(c.type));
    std::vector<run_column> one;
    one.push_back(numbered(c));
    run_column sum = sum_sig(std::move(one), "No Sig Betas");
    expect_column(sum.cells, c.type, cells_of(c));
  }
}

TEST(SumSig, RunningSumFirstToLast) {
  auto sum_of = [](std::vector<column> cols) {
    std::vector<run_column> runs;
    for (std::size_t i = 0; i < cols.size(); ++i)
      runs.push_back(numbered(cols[i], "r" + std::to_string(i + 1) + ".csv"));
    return sum_sig(std::move(runs), "No Sig Nodes").cells;
  };
  expect_column(sum_of({ints({1, 0, 1}), ints({1, 1, 0}), ints({0, 1, 1})}), kind::integer,
                {"2", "2", "2"});
  expect_column(sum_of({ints({1, 0}), reals({0.5, 1}), ints({1, 1})}), kind::real, {"r2.5", "r2"});
  // The shorter last run makes the whole sum real and leaves its absent second row missing,
  // although the first two runs both have that row.
  expect_column(sum_of({ints({1, 1}), ints({1, 1}), ints({1})}), kind::real, {"r3", "-"});
  // The booleans are joined first, True or False being True, and then the integers are added: 1 +
  // 1 and 0 + 1.
  expect_column(sum_of({bools({1, 0}), bools({0, 0}), ints({1, 1})}), kind::integer, {"2", "1"});

  error e = failure([&] { sum_of({ints({1}), ints({1}), texts({"x"})}); });
  EXPECT_NE(std::string(e.what()).find("r3.csv"), std::string::npos) << e.what();
}

// With labels, sum_sig keeps only the labels all runs share; what it lays
// onto the master must be what folding add_columns over the union lays.
TEST(SumSig, LabelledRunsSumAsThePairwiseFold) {
  struct fold_case {
    const char* name;
    std::vector<std::string> files;  // "v" columns of labelled runs; "" for a numbered run
  };
  // In "overlap that shrinks" only label 2 is in all three runs, so its sum is 1 + 2 + 3 and every
  // other master row is missing.
  const fold_case cases[] = {
      {"same labels, integers", {"v\n1,1\n2,0\n3,1\n", "v\n3,1\n1,1\n2,1\n"}},
      {"disjoint labels", {"v\n1,1\n2,1\n", "v\n3,1\n4,1\n", "v\n1,1\n"}},
      {"overlap that shrinks", {"v\n1,1\n2,1\n3,1\n", "v\n1,2\n2,2\n", "v\n2,3\n9,3\n"}},
      {"a missing label", {"v\n1,1\nNA,1\n", "v\n1,1\n2,1\n"}},
      {"booleans, same labels", {"v\n1,True\n2,False\n", "v\n2,True\n1,False\n"}},
      {"booleans, other labels", {"v\n1,True\n2,False\n", "v\n1,True\n"}},
      {"texts", {"v\na,x\nb,y\n", "v\nb,z\na,w\n"}},
      {"numbered then labelled", {"", "v\n1,5\n0,7\n"}},
      {"reals and missing cells", {"v\n1,0.5\n2,\n", "v\n2,1\n1,1.5\n", "v\n1,1\n2,1\n"}},
  };
  // Label -1 is in no run, and label 4 of one run is not in the master, so a miss is met from both
  // sides.
  table master = parse_table("ID,x\n0,a\n1,b\n2,c\n3,d\n9,e\n-1,f\n", "m.csv");
  master.set_row_key("ID");
  master_keys keys = keys_of(master);
  for (const fold_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<run_column> runs;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      std::string path = "r" + std::to_string(i + 1) + ".csv";
      if (c.files[i].empty()) {
        runs.push_back(numbered(ints({1, 1, 1}), path));
      } else {
        runs.push_back(labelled(c.files[i], path));
      }
    }
    // The fold works on a copy, since sum_sig needs the same runs, unchanged, below.
    run_column fold = runs.front();
    for (std::size_t i = 1; i < runs.size(); ++i)
      fold = add_columns(fold, runs[i], "No Sig Betas");
    // The two sums may hold different sets of labels, so they are compared only once laid onto the
    // master's rows, where a label left out and a label with a missing cell look alike. The kind
    // must agree too.
    column want = place_by_key(fold, keys);
    column got = place_by_key(sum_sig(runs, "No Sig Betas"), keys);
    expect_column(got, want.type, cells_of(want));
  }
}

}  // namespace
}  // namespace quenlay
