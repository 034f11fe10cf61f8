// Laying runs' columns onto the master, summing them, and the master's layout.
#include "merge.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "support/cells.h"
#include "support/runs.h"
#include "table/reader.h"
#include "table/writer.h"

namespace quenlay {
namespace {

using test::cells_of;
using test::describe;
using test::kind_name;

constexpr double nan = missing_real;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();

column ints(std::vector<std::int64_t> v) {
  return column::of_integers("c", std::move(v));
}
column reals(std::vector<double> v) {
  return column::of_reals("c", std::move(v));
}
// 1 true, 0 false, missing_boolean missing.
column bools(std::vector<std::uint8_t> v) {
  return column::of_booleans("c", std::move(v));
}
column texts(const std::vector<const char*>& values) {
  return column::of_texts("c", test::text_values(values));
}
constexpr std::uint8_t missing_b = missing_boolean;

// A master whose row key "ID" is `key`, with no other columns.
table keyed(column key) {
  table t(key.size());
  key.name = "ID";
  t.push_back(std::move(key));
  t.set_row_key("ID");
  return t;
}

run_column numbered(column c, std::string path = "r.csv") {
  return {std::move(c), nullptr, std::move(path)};
}

// Column "v" of a run file whose rows carry labels, with those labels.
run_column labelled(std::string_view file, std::string path = "l.csv") {
  table t = parse_table(file, path);
  EXPECT_TRUE(t.labels()) << file;
  return {*t.find("v"), labels_of(t), std::move(path)};
}

void expect_column(const column& c, kind type, const std::vector<std::string>& cells) {
  EXPECT_EQ(kind_name(c.type), kind_name(type));
  EXPECT_EQ(cells_of(c), cells);
}

error failure(const std::function<void()>& f) {
  try {
    f();
  } catch (const error& e) {
    return e;
  }
  ADD_FAILURE() << "no failure";
  return error::plain("");
}

bool names(const error& e, const std::string& name) {
  return std::string(e.what()).find(quoted_name(name)) != std::string::npos;
}

struct place_case {
  const char* name;
  column key;
  column source;
  kind type;
  std::vector<std::string> cells;
};

TEST(PlaceByKey, ReadsEachKeyAsARowNumberOfTheRun) {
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
    table master = keyed(c.key);
    column placed = place_by_key(numbered(c.source), keys_of(master));
    expect_column(placed, c.type, c.cells);
  }
}

TEST(PlaceByKey, LooksKeysUpAmongTheRunsLabels) {
  const run_column by_label = labelled("v\n5,50\n7,70\n9,90\n");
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
  expect_column(place_by_key(labelled("v\n1.0,10\n2.5,20\n-0.0,30\n"), keys_of(int_keys)),
                kind::real, {"r10", "r30", "-"});
  table real_keys = keyed(reals({2.5, 1.0}));
  expect_column(place_by_key(labelled("v\n1.0,10\n2.5,20\n"), keys_of(real_keys)), kind::integer,
                {"20", "10"});
  table text_keys = keyed(texts({"b", "c", "1"}));
  expect_column(place_by_key(labelled("v\na,1\nb,2\n"), keys_of(text_keys)), kind::real,
                {"r2", "-", "-"});
}

// Columns of one run placed again with the same keys, after a run with other
// labels, find their own run's rows, not the other run's.
TEST(PlaceByKey, ColumnsOfOneRunShareItsLabelsRows) {
  table master = keyed(ints({9, 5, 7}));
  master_keys keys = keys_of(master);
  run_column first = labelled("v\n5,50\n7,70\n9,90\n");
  run_column second = labelled("v\n7,1\n9,2\n");
  run_column first_again{ints({500, 700, 900}), first.labels, first.path};
  run_column second_again{reals({0.5, 0.25}), second.labels, second.path};
  expect_column(place_by_key(first, keys), kind::integer, {"90", "50", "70"});
  expect_column(place_by_key(second, keys), kind::real, {"r2", "-", "r1"});
  expect_column(place_by_key(first_again, keys), kind::integer, {"900", "500", "700"});
  expect_column(place_by_key(second_again, keys), kind::real, {"r0.25", "-", "r0.5"});
}

TEST(PlaceByKey, RepeatedOrWideLabelsFailNamingTheRun) {
  table master = keyed(ints({0, 1}));
  error repeated = failure(
      [&] { place_by_key(labelled("v\n1,10\n2,20\n1,30\n", "runs/r2.csv"), keys_of(master)); });
  EXPECT_NE(std::string(repeated.what()).find("runs/r2.csv"), std::string::npos) << repeated.what();
  error wide =
      failure([&] { place_by_key(labelled("v\n1,2,10\n", "runs/r3.csv"), keys_of(master)); });
  EXPECT_NE(std::string(wide.what()).find("runs/r3.csv"), std::string::npos) << wide.what();
}

struct add_case {
  const char* name;
  column a;
  column b;
  kind type;
  std::vector<std::string> cells;
};

TEST(AddColumns, SumsCellByCell) {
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
  ASSERT_TRUE(sum.labels);
  EXPECT_EQ(sum.labels->labels.size(), 3u);
  table master = keyed(ints({3, 2, 1, 4}));
  expect_column(place_by_key(sum, keys_of(master)), kind::real, {"-", "r220", "-", "-"});

  // The same labels in another order: every label on both sides keeps the sum integer.
  sum = add_columns(labelled("v\n1,10\n2,20\n"), labelled("v\n2,200\n1,100\n"), "No Sig Betas");
  table both = keyed(ints({1, 2}));
  expect_column(place_by_key(sum, keys_of(both)), kind::integer, {"110", "220"});

  // A row-numbered run is labelled 0..m-1; a whole real label equals the integer.
  sum = add_columns(numbered(ints({1, 2})), labelled("v\n1.0,10\n5,50\n"), "No Sig Betas");
  table mixed = keyed(ints({0, 1, 5}));
  expect_column(place_by_key(sum, keys_of(mixed)), kind::real, {"-", "r12", "-"});

  error e = failure([] {
    add_columns(labelled("v\n1,10\n"), labelled("v\n2,20\n2,30\n", "runs/dup.csv"), "No Sig Betas");
  });
  EXPECT_NE(std::string(e.what()).find("runs/dup.csv"), std::string::npos) << e.what();
}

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
  expect_column(sum_of({ints({1, 1}), ints({1, 1}), ints({1})}), kind::real, {"r3", "-"});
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
    run_column fold = runs.front();
    for (std::size_t i = 1; i < runs.size(); ++i)
      fold = add_columns(fold, runs[i], "No Sig Betas");
    column want = place_by_key(fold, keys);
    column got = place_by_key(sum_sig(runs, "No Sig Betas"), keys);
    expect_column(got, want.type, cells_of(want));
  }
}

std::vector<std::string> names_of(const table& t) {
  std::vector<std::string> out;
  for (const column& c : t.columns())
    out.push_back(c.name);
  return out;
}

TEST(AppendCols, OneBlockInRunOrderInFront) {
  table master = keyed(ints({1, 0}));
  master.insert_front(column::of_texts("Extra", text_cells::constant("e", 2)));
  std::vector<run_column> cols;
  for (column c : {ints({1, 2}), ints({3, 4}), ints({5})}) {
    c.name = "Z Scalar";
    cols.push_back(numbered(std::move(c)));
  }
  const std::vector<std::string> files = {"a.csv", "runs/b,c.csv", "a.csv "};
  append_cols(master, std::move(cols), files, keys_of(master));
  ASSERT_EQ(names_of(master),
            (std::vector<std::string>{"Z Scalar - a.csv", "Z Scalar - runs/b,c.csv",
                                      "Z Scalar - a.csv ", "Extra"}));
  expect_column(master.columns()[0], kind::integer, {"2", "1"});
  expect_column(master.columns()[1], kind::integer, {"4", "3"});
  expect_column(master.columns()[2], kind::real, {"-", "r5"});
}

TEST(AppendCols, SameFileTwiceClashes) {
  table master = keyed(ints({0}));
  master.insert_front(column::of_texts("Extra", text_cells::constant("e", 1)));
  std::vector<run_column> cols;
  for (int i = 0; i < 2; ++i) {
    column c = ints({i});
    c.name = "Z Scalar";
    cols.push_back(numbered(std::move(c)));
  }
  error e = failure([&] { append_cols(master, cols, {"a.csv", "a.csv"}, keys_of(master)); });
  EXPECT_TRUE(names(e, "Z Scalar - a.csv")) << e.what();
  // The clashing insertion leaves the master as it was before it.
  EXPECT_EQ(names_of(master), (std::vector<std::string>{"Z Scalar - a.csv", "Extra"}));
}

struct run_file {
  std::string path;
  std::string text;
};

std::vector<std::string> paths_of(const std::vector<run_file>& runs) {
  std::vector<std::string> out;
  for (const run_file& r : runs)
    out.push_back(r.path);
  return out;
}

// The master of `runs`, assembled as the driver assembles it.
table assembled(const std::vector<run_file>& runs) {
  statistics stats;
  table master;
  for (const run_file& run : runs) {
    table t = parse_table(run.text, run.path);
    take_statistics(stats, t, run.path);
    if (&run == &runs.front()) master = std::move(t);
  }
  master.set_row_key("ID");
  assemble(master, paths_of(runs), std::move(stats));
  return master;
}

// Two runs side by side are merged end to end in Quenlay_test.cpp.
const std::string run_header = test::run_header + ",Extra\n";

TEST(Assemble, OneRunLaidOntoItsOwnKeys) {
  // Keys 1 and 0: the row keyed 1 shows the run's second row in the blocks and counts.
  table master = assembled({{"a.csv", run_header + "1,1,0,2.5,0.3,0.12,1.7,x\n"
                                                   "0,0,1,1.5,2.1,0.2,1.1,y\n"}});
  EXPECT_EQ(format_table(master),
            "ID,No Sig Betas,No Sig Nodes,    ,Mean (Beta * BL) NZ - a.csv,   ,Mean Non 1 Scalar - "
            "a.csv,  ,Z (Beta * BL) - a.csv, ,Z Scalar - a.csv,,Sig (Beta * BL),Sig Scalar,Z "
            "(Beta * BL),Z Scalar,Mean (Beta * BL) NZ,Mean Non 1 Scalar,Extra\n"
            "1,0,1,,0.2,,1.1,,1.5,,2.1,,1,0,2.5,0.3,0.12,1.7,x\n"
            "0,1,0,,0.12,,1.7,,2.5,,0.3,,0,1,1.5,2.1,0.2,1.1,y\n");
}

TEST(Assemble, FirstRunWithoutRowsTakesTheLastRunsRowNumbers) {
  table master = assembled({{"a.csv", run_header},
                            {"b.csv", run_header + "0,1,1,1.5,2.1,0.2,1.1,y\n"},
                            {"c.csv", run_header + "7,0,1,0.5,0.1,0.3,0.4,z\n"
                                                   "8,1,0,0.6,0.2,0.4,0.5,w\n"},
                            {"d.csv", run_header}});
  ASSERT_EQ(master.rows(), 2u);
  ASSERT_TRUE(master.key());
  EXPECT_EQ(master.key()->name, "ID");
  expect_column(*master.key(), kind::integer, {"0", "1"});
  const std::pair<const char*, std::vector<std::string>> expected[] = {
      {"No Sig Betas", {"-", "-"}},
      {"No Sig Nodes", {"-", "-"}},
      {"Z Scalar - a.csv", {"-", "-"}},
      {"Z Scalar - b.csv", {"r2.1", "-"}},
      {"Z Scalar - c.csv", {"r0.1", "r0.2"}},
      {"Z Scalar - d.csv", {"-", "-"}},
      {"Z Scalar", {"-", "-"}},
      {"Extra", {"-", "-"}},
  };
  for (const auto& [name, cells] : expected) {
    SCOPED_TRACE(name);
    const column* c = master.find(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(cells_of(*c), cells);
  }
}

TEST(Assemble, NoRunWithRowsGivesTheHeaderAlone) {
  table master = assembled({{"a.csv", run_header}, {"b.csv", run_header}});
  std::string text = format_table(master);
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_EQ(text.rfind("ID,No Sig Betas,No Sig Nodes,    ,", 0), 0u) << text;
}

struct clash_case {
  std::vector<std::string> own_columns;  // the first run's, after the statistics
  std::vector<std::string> files;
  std::string clash;
};

TEST(Assemble, FirstClashMetIsNamed) {
  const clash_case cases[] = {
      {{"No Sig Betas"}, {"a.csv"}, "No Sig Betas"},
      {{"No Sig Betas", "No Sig Nodes"}, {"a.csv"}, "No Sig Nodes"},
      {{"No Sig Betas", "Z Scalar - a.csv"}, {"a.csv"}, "Z Scalar - a.csv"},
      {{"    ", "Mean (Beta * BL) NZ - a.csv"}, {"a.csv"}, "Mean (Beta * BL) NZ - a.csv"},
      {{"   ", "  "}, {"a.csv"}, "  "},
      {{" "}, {"a.csv"}, " "},
      {{"Mean Non 1 Scalar - b.csv", "Z (Beta * BL) - a.csv"},
       {"a.csv", "b.csv"},
       "Z (Beta * BL) - a.csv"},
      {{"Z Scalar - a.csv"}, {"a.csv", "b.csv"}, "Z Scalar - a.csv"},
      {{}, {"a.csv", "a.csv"}, "Z Scalar - a.csv"},
      {{"No Sig Betas"}, {"runs/x.csv", "runs/x.csv"}, "Z Scalar - runs/x.csv"},
  };
  for (const clash_case& c : cases) {
    SCOPED_TRACE(c.clash);
    std::string header = "ID";
    std::string row = "0";
    for (const std::string& s : statistic_names()) {
      header += "," + s;
      row += ",1";
    }
    for (const std::string& own : c.own_columns) {
      header += "," + own;
      row += ",o";
    }
    std::vector<run_file> runs;
    for (const std::string& f : c.files)
      runs.push_back({f, header + "\n" + row + "\n"});
    error e = failure([&] { assembled(runs); });
    EXPECT_TRUE(names(e, c.clash)) << e.what();
  }
}

}  // namespace
}  // namespace quenlay
